/*
 * Checks alerts at two levels: the plain rules that complete a button list and pick the buttons
 * for Return and Escape, then real alerts in a QML window driven by mouse and keyboard. One alert
 * is bound to a flag of the window: raising it shows the alert, a button records its number, and
 * the dismissal handler lowers the flag and counts the ending. Other alerts come from code through
 * a presenter, which queues them and hands back the chosen index. The tests wait for a visible,
 * laid-out alert before sending input.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "app/connection/model_task.hpp"
#include "app/shell/pim_alert.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

using Role = PimAlertButton::Role;

// A window with one screen alert bound to `shown`, and the presenter's alerts
// as the main window shows them.
const QByteArray alertWindow = R"(
import QtQuick
import QtQuick.Window
import Quillmere
Window {
    id: root
    property PimAlertPresenter presenter
    property bool shown: false
    property bool confirmation: false
    property int chosen: -1
    property int dismissals: 0
    width: 480; height: 780
    PimAlert {
        objectName: "screenAlert"
        presented: root.shown
        confirmation: root.confirmation
        title: "Нужен доступ к VPN"
        message: "Войди или зарегистрируйся."
        PimAlertButton { text: "Войти в аккаунт"; onTriggered: root.chosen = 0 }
        PimAlertButton { text: "Удалить аккаунт"; role: PimAlertButton.Destructive; onTriggered: root.chosen = 1 }
        PimAlertButton { text: "Позже"; role: PimAlertButton.Cancel; onTriggered: root.chosen = 2 }
        onDismissed: { root.shown = false; root.dismissals += 1 }
    }
    PimPresentedAlerts { presenter: root.presenter }
}
)";

// The window pointer stays null when creation fails. An ASSERT cannot be used in a constructor, so
// each test checks the pointer first.
struct Alerts : ::testing::Test {
    Alerts() : presenter(view.mainActor().get_executor()) {
        window = view.createWindow(alertWindow);
        if (window) window->setProperty("presenter", QVariant::fromValue(&presenter));
    }

    QQuickItem* item(const QString& name) { return test::findItem(window->contentItem(), name); }
    // The item named `name` in the alert on screen (both alerts name theirs alike).
    static QQuickItem* shownItem(QQuickItem* root, const QString& name) {
        // An item counts as visible only if its ancestors are, so stopping at a hidden item skips
        // the whole of a closed alert with its equally named buttons.
        if (!root || !root->isVisible()) return nullptr;
        if (root->objectName() == name) return root;
        for (QQuickItem* child : root->childItems()) {
            if (QQuickItem* found = shownItem(child, name)) return found;
        }
        return nullptr;
    }
    QQuickItem* shown(const QString& name) { return shownItem(window->contentItem(), name); }
    // The texts of the alert on screen (title, message, buttons).
    QStringList shownTexts() { return test::visibleTexts(shown("alert")); }
    void click(const QString& name) {
        QQuickItem* target = shown(name);
        // A failed ASSERT in a helper leaves the helper but not the test that called it.
        ASSERT_TRUE(target) << name.toStdString();
        // The click takes window coordinates, so the button's centre is mapped to the scene first.
        QTest::mouseClick(window, Qt::LeftButton, {}, target->mapToScene({target->width() / 2, target->height() / 2}).toPoint());
        QCoreApplication::processEvents();
    }
    void key(Qt::Key k) {
        QTest::keyClick(window, k);
        QCoreApplication::processEvents();
    }
    // Raises the flag and waits for the layout. It looks for a third button, so it suits the
    // window's own alert and not a shorter one.
    void show(bool confirmation = false) {
        // Set before the flag, so that the alert opens with its final kind.
        window->setProperty("confirmation", confirmation);
        window->setProperty("shown", true);
        // Laid out: the last button is below the first once the window has polished the alert.
        ASSERT_TRUE(test::processUntil([&] { return shown("alertButton2") && shown("alertButton2")->y() > 0; }));
    }

    test::ViewFixture view;
    // Declared after view, whose executor it takes: members are built in this order and destroyed
    // in reverse, so the presenter goes before the executor's owner.
    PimAlertPresenter presenter;
    QQuickWindow* window = nullptr;
};

TEST(PimAlertRules, CompleteTheButtonsAndNameTheKeys) {
    // The expected indices count within the completed list, and -1 means that the key has no
    // button.
    struct Case {
        const char* name;
        std::vector<std::pair<QString, Role>> buttons;
        bool confirmation;
        QStringList shown;
        int defaultIndex;  // Return
        int cancelIndex;   // Escape
    };
    // For example, a confirmation with one destructive button is shown with Отмена added at index
    // 1: Escape takes 1, and Return gets -1 because a destructive button is not a default. Without
    // the confirmation flag such a button gets no companion, and both keys give -1.
    const Case cases[] = {
        {"an alert without buttons gets ОК", {}, false, {"ОК"}, 0, 0},
        {"order kept; the first ordinary button is the default",
         {{"Войти", Role::Normal}, {"Купить", Role::Normal}, {"Позже", Role::Cancel}}, false,
         {"Войти", "Купить", "Позже"}, 0, 2},
        {"a lone cancel button answers both keys", {{"Готово", Role::Cancel}}, false, {"Готово"}, 0, 0},
        {"an alert without a cancel button cannot be escaped", {{"Понятно", Role::Normal}}, false, {"Понятно"}, 0, -1},
        {"a confirmation gets Отмена when it has no cancel button",
         {{"Удалить аккаунт", Role::Destructive}}, true, {"Удалить аккаунт", "Отмена"}, -1, 1},
        {"a confirmation keeps its own cancel button",
         {{"Удалить", Role::Destructive}, {"Оставить", Role::Cancel}}, true, {"Удалить", "Оставить"}, -1, 1},
        {"a destructive button is never the default", {{"Удалить", Role::Destructive}}, false, {"Удалить"}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Owns the buttons, while the list below holds bare pointers to them.
        std::vector<std::unique_ptr<PimAlertButton>> owned;
        QList<PimAlertButton*> buttons;
        for (const auto& [text, role] : c.buttons) {
            owned.push_back(std::make_unique<PimAlertButton>(text, role));
            buttons.append(owned.back().get());
        }
        const auto shown = PimAlertRules::shownButtons(buttons, c.confirmation);
        QStringList texts;
        for (const auto& button : shown) texts.append(button.text);
        EXPECT_EQ(texts, c.shown);
        // The keys are worked out from the completed list, so an added button can answer them too.
        EXPECT_EQ(PimAlertRules::defaultOf(shown), c.defaultIndex);
        EXPECT_EQ(PimAlertRules::cancelOf(shown), c.cancelIndex);
    }
}

TEST_F(Alerts, ShowsOverTheWindowAndAButtonRunsItsActionThenCloses) {
    ASSERT_TRUE(window);
    show();
    EXPECT_EQ(shownTexts(), (QStringList{"Нужен доступ к VPN", "Войди или зарегистрируйся.", "Войти в аккаунт",
                                         "Удалить аккаунт", "Позже"}));
    click("alertButton0");
    EXPECT_EQ(window->property("chosen").toInt(), 0);
    EXPECT_EQ(window->property("dismissals").toInt(), 1);
    // Lowered by the window's dismissal handler; the next check looks at the alert's own state.
    EXPECT_FALSE(window->property("shown").toBool());
    EXPECT_FALSE(item("screenAlert")->property("shown").toBool());
}

TEST_F(Alerts, EscapeTakesTheCancelButtonAndReturnTheDefault) {
    ASSERT_TRUE(window);
    show();
    key(Qt::Key_Escape);
    // Buttons 0, 1 and 2 are ordinary, destructive and cancel, so Escape gives 2 and Return,
    // below, gives 0.
    EXPECT_EQ(window->property("chosen").toInt(), 2);
    EXPECT_EQ(window->property("dismissals").toInt(), 1);

    // This works again because the dismissal lowered the flag; setting a property to the value it
    // already has signals no change.
    show();
    key(Qt::Key_Return);
    EXPECT_EQ(window->property("chosen").toInt(), 0);
    EXPECT_EQ(window->property("dismissals").toInt(), 2);
}

TEST_F(Alerts, LoweringTheFlagClosesItAndStillReportsTheEnding) {
    ASSERT_TRUE(window);
    show();
    window->setProperty("shown", false);
    ASSERT_TRUE(test::processUntil([&] { return !item("screenAlert")->property("shown").toBool(); }));
    EXPECT_EQ(window->property("dismissals").toInt(), 1);
    // No button ran, so chosen keeps its initial -1 although the ending was counted.
    EXPECT_EQ(window->property("chosen").toInt(), -1);
}

TEST_F(Alerts, AnAlertShownWhileTheWindowIsHiddenBringsTheWindowBack) {
    ASSERT_TRUE(window);
    window->hide();
    ASSERT_FALSE(window->isVisible());
    show();
    EXPECT_TRUE(window->isVisible());

    window->showMinimized();
    // The alert from the first half is still open, so the flag has to drop, and the drop be
    // processed, before show can raise it anew.
    window->setProperty("shown", false);
    QCoreApplication::processEvents();
    show();
    EXPECT_NE(window->visibility(), QWindow::Minimized);
}

TEST_F(Alerts, ThePresenterShowsCodeAlertsOneAtATimeAndReportsTheButtonChosen) {
    ASSERT_TRUE(window);
    std::vector<int> answers;
    presenter.present({"Обновить Квиллмир?", "VPN ненадолго отключится.",
                       {{"Обновить и перезапустить"}, {"Позже", Role::Cancel}}},
                      [&](int answer) { answers.push_back(answer); });
    presenter.present({"Обновление пока не установлено", "Нет сети", {}}, [&](int answer) { answers.push_back(answer); });
    // The first alert is already current, so the count covers just the second one, still in the
    // queue.
    EXPECT_EQ(presenter.waiting(), 1u);
    ASSERT_TRUE(test::processUntil([&] { return shown("alert") && shown("alert")->height() > 0; }));
    EXPECT_EQ(shownTexts(), (QStringList{"Обновить Квиллмир?", "VPN ненадолго отключится.",
                                         "Обновить и перезапустить", "Позже"}));
    key(Qt::Key_Return);
    EXPECT_EQ(answers, std::vector<int>{0});

    // The second follows, with the ОК the component adds.
    ASSERT_TRUE(test::processUntil([&] { return presenter.current() && shown("alert") && shown("alert")->height() > 0; }));
    EXPECT_EQ(shownTexts(), (QStringList{"Обновление пока не установлено", "Нет сети", "ОК"}));
    click("alertButton0");
    // The added ОК is button 0 on screen but has no place in the caller's empty list, so its
    // answer is -1.
    EXPECT_EQ(answers, (std::vector<int>{0, -1}));
    EXPECT_EQ(presenter.current(), nullptr);
}

TEST_F(Alerts, CodeAwaitsTheAnswerAndAHiddenWindowComesBackForIt) {
    ASSERT_TRUE(window);
    window->hide();
    // Empty until the coroutine has its result, which tells a pending question from the answer -1.
    std::optional<int> answer;
    PimAlertPresenter::Alert confirmation;
    confirmation.title = "Удалить аккаунт?";
    confirmation.buttons = {{"Удалить аккаунт", Role::Destructive}};
    confirmation.confirmation = true;
    // The alert is passed by value, so the coroutine holds its own copy; the presenter and the
    // answer are references that must outlive the wait.
    auto ask = [](PimAlertPresenter& presenter, PimAlertPresenter::Alert alert,
                  std::optional<int>& answer) -> boost::asio::awaitable<void> {
        answer = co_await presenter.ask(std::move(alert));
    };
    ModelTask::spawn(view.mainActor().get_executor(), ask(presenter, confirmation, answer));
    ASSERT_TRUE(test::processUntil([&] { return shown("alert") && shown("alert")->height() > 0; }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(shownTexts(), (QStringList{"Удалить аккаунт?", "Удалить аккаунт", "Отмена"}));
    key(Qt::Key_Escape);
    // The coroutine resumes through the executor, so the answer may arrive after the key has been
    // handled.
    ASSERT_TRUE(test::processUntil([&] { return answer.has_value(); }));
    // Отмена stands at index 1 on screen, but the caller listed a single button, so the choice
    // comes back as -1.
    EXPECT_EQ(*answer, -1);
}

}  // namespace
}  // namespace qm
