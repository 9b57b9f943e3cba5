// The device-link sheet as a newcomer reaches it: the sign-in sheet's
// "Привязать устройство" shows the service's QR code; once a phone approves
// the device, the access becomes this device's and the sheets close. Over
// the real model and the fake control plane, in virtual time.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "app/billing/views/pim_device_link_presenter.hpp"
#include "tests/app/billing/device_link_fixture.hpp"
#include "tests/app/home/home_fixture.hpp"

namespace qm {
namespace {

class DeviceLinkView : public test::HomeFixture, public ::testing::Test {
protected:
    // The window goes first, while the app it was opened on still exists.
    ~DeviceLinkView() override { views.reset(); }

    // A failed ASSERT leaves only this method, and the test body carries on.
    void open() {
        views = std::make_unique<test::ViewFixture>(*app);
        window = views->openMainWindow();
        ASSERT_TRUE(window);
        ASSERT_TRUE(until([&] { return item("homeScreen") != nullptr; }));
    }
    // Dereferences the home screen unchecked, so call it only after open() has seen that item.
    PimHomePresenter& home() {
        return *qobject_cast<PimHomePresenter*>(item("homeScreen")->property("presenter").value<QObject*>());
    }
    QQuickItem* item(const char* name) { return test::namedItem(window, QString::fromLatin1(name)); }
    // A missing item and a hidden one both give false, so it can be polled before a sheet has been
    // created. Visibility in Qt takes in the parents, so an item in a hidden sheet is not shown.
    bool shown(const char* name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    void click(const char* name) { test::clickNamed(window, QString::fromLatin1(name)); }
    // The item must exist; wait with shown() first.
    QString textOf(const char* name) { return item(name)->property("text").toString(); }

    std::unique_ptr<test::ViewFixture> views;
    QQuickWindow* window = nullptr;
};

TEST_F(DeviceLinkView, ANewcomerLinksThisDeviceByThePhonesApproval) {
    test::FakeDeviceLink link(plane, time);
    // Without a stored access before makeApp(), the app starts as a newcomer's and offers the
    // start column.
    store.remove(SharedSecureStore::Account::active);
    makeApp();
    open();
    ASSERT_TRUE(until([&] { return shown("homeStartColumn"); }));
    click("homeConnect");
    ASSERT_TRUE(until([&] { return shown("signInSheet"); }));
    click("signInLinkDevice");
    ASSERT_TRUE(until([&] { return shown("signInDeviceLinkSheet") && shown("deviceLinkImage"); }));
    // The 5 minutes come from the fake ticket's default lifetime: 300 seconds / 60.
    EXPECT_EQ(textOf("deviceLinkStatus").toStdString(), "Ожидаем подтверждение на телефоне · QR действует 5 минут");
    EXPECT_FALSE(shown("deviceLinkError"));
    EXPECT_TRUE(item("deviceLinkImage")->property("hasImage").toBool());
    // The QR code is drawn: dark modules on the white panel.
    const QImage picture = views->grab();
    const QPointF corner = item("deviceLinkImage")->mapToScene(QPointF(0, 0));
    const QSizeF size = item("deviceLinkImage")->size();
    // The code is a square as high as the item and centred across it. In an item 300 wide and 200
    // high its left edge is at 150 - 100 = 50, so the probe is at x = 60, y = 10, inside the solid
    // dark block in the fixture picture's corner. The grab is in device pixels, hence the ratio.
    const QPoint finder((corner.x() + size.width() / 2 - size.height() / 2 + 10) * picture.devicePixelRatio(),
                        (corner.y() + 10) * picture.devicePixelRatio());
    EXPECT_LT(qGray(picture.pixel(finder)), 60);

    // The key is already saved before the approval, and the approved access must take it as its
    // token.
    const auto key = store.load<std::string>(SharedSecureStore::Account::pendingApple);
    ASSERT_TRUE(key);
    link.approve(serviceConfiguration());
    // Polls follow the virtual clock, so the approval is noticed only once time is moved on.
    advance(2);
    ASSERT_TRUE(until([&] { return vpn().access() && !shown("signInDeviceLinkSheet"); }));
    EXPECT_EQ(vpn().access()->token, *key);
    EXPECT_EQ(store.load<DeviceAccess>(SharedSecureStore::Account::active)->token, *key);
    ASSERT_TRUE(until([&] { return !shown("signInSheet"); }));
    // An approved ticket is used up, so closing the sheets must not cancel it.
    EXPECT_TRUE(plane.requests(test::FakeDeviceLink::cancelPath).empty());
}

TEST_F(DeviceLinkView, AFailedStartShowsItsTextAndTheRefreshRetries) {
    plane.route(test::FakeDeviceLink::startPath, test::FakeReply::json(R"({"error":"Сервис занят"})", 400));
    open();
    // Opens the sheet through the presenter, without the sign-in sheet of the first test.
    home().setShowAccessLink(true);
    ASSERT_TRUE(until([&] { return shown("deviceLinkSheet") && shown("deviceLinkFailed"); }));
    EXPECT_EQ(textOf("deviceLinkError").toStdString(), "Сервис занят");
    EXPECT_FALSE(shown("deviceLinkStatus"));

    // Takes over the start route that has been failing, so the refresh can succeed.
    test::FakeDeviceLink link(plane, time);
    click("deviceLinkRefresh");
    ASSERT_TRUE(until([&] { return shown("deviceLinkImage"); }));
    EXPECT_FALSE(shown("deviceLinkError"));

    // Closing the sheet gives the ticket up.
    click("sheetClose");
    // The cancel request is sent on its own after the click, so its arrival has to be waited for.
    ASSERT_TRUE(until([&] { return plane.requests(test::FakeDeviceLink::cancelPath).size() == 1; }));
    EXPECT_FALSE(home().showAccessLink());
}

}  // namespace
}  // namespace qm
