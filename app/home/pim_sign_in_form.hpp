// The sign-in sheet's state and rules: its fields (kept by the home screen,
// so they survive closing and reopening the sheet), its two steps, the code
// field's normalisation, the resend countdown and the buttons' operations.
// Every operation is the connection model's; the form only starts them.
#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/core/qt_executor.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {

class CoreServices;
class VPNModel;

// Made by the home screen's presenter, once per home screen; lives on the Qt
// thread; the model and the services outlive it.
//
// The step follows the model's e-mail challenge alone: the first step
// (guest access, device link, e-mail address, reviewer sign-in) while there
// is none, the code step while there is one. While the model's
// activationBusy is set, every button and the reviewer section are disabled
// (`busy`), and the sheet cannot be dismissed by the user.
class PimSignInForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home screen's presenter makes the sign-in form.")
    Q_PROPERTY(QString loginEmail READ loginEmail WRITE setLoginEmail NOTIFY loginEmailChanged)
    // At most six ASCII digits: whatever is written is normalised.
    Q_PROPERTY(QString loginCode READ loginCode WRITE setLoginCode NOTIFY loginCodeChanged)
    Q_PROPERTY(bool linkingDevice READ linkingDevice WRITE setLinkingDevice NOTIFY linkingDeviceChanged)
    Q_PROPERTY(bool reviewerExpanded READ reviewerExpanded WRITE setReviewerExpanded NOTIFY reviewerExpandedChanged)
    Q_PROPERTY(QString reviewerUsername READ reviewerUsername WRITE setReviewerUsername NOTIFY reviewerUsernameChanged)
    // Emptied after every reviewer sign-in attempt, whatever its outcome.
    Q_PROPERTY(QString reviewerPassword READ reviewerPassword WRITE setReviewerPassword NOTIFY reviewerPasswordChanged)
    // Set by the sheet while it is shown: the countdown ticks only then.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)

    Q_PROPERTY(bool codeStep READ codeStep NOTIFY stepChanged)
    Q_PROPERTY(QString title READ title NOTIFY stepChanged)
    Q_PROPERTY(QString emailAddress READ emailAddress NOTIFY emailAddressChanged)
    Q_PROPERTY(bool showsDeliveryNote READ showsDeliveryNote NOTIFY stepChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString resendTitle READ resendTitle NOTIFY resendChanged)
    Q_PROPERTY(bool resendEnabled READ resendEnabled NOTIFY resendChanged)
    // Every fixed text of the sheet, by the names of SignInTexts.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    PimSignInForm(VPNModel& model, CoreServices& services, QtExecutor executor, QObject* parent = nullptr);
    ~PimSignInForm() override;

    // The first six characters of `text` that are ASCII digits, in order.
    static QString normalizedCode(const QString& text);
    // Whole seconds from `now` until `retryAt`, rounded up (0 or less: a
    // new code may be asked for now).
    static long long secondsUntil(double retryAt, double now);
    // The resend button's title with `remaining` seconds to wait.
    static QString resendTitle(long long remaining);

    const QString& loginEmail() const noexcept { return loginEmail_; }
    void setLoginEmail(const QString& value);
    const QString& loginCode() const noexcept { return loginCode_; }
    void setLoginCode(const QString& value);
    bool linkingDevice() const noexcept { return linkingDevice_; }
    void setLinkingDevice(bool value);
    bool reviewerExpanded() const noexcept { return reviewerExpanded_; }
    void setReviewerExpanded(bool value);
    const QString& reviewerUsername() const noexcept { return reviewerUsername_; }
    void setReviewerUsername(const QString& value);
    const QString& reviewerPassword() const noexcept { return reviewerPassword_; }
    void setReviewerPassword(const QString& value);
    bool shown() const noexcept { return shown_; }
    void setShown(bool value);

    bool codeStep() const;
    QString title() const;
    QString emailAddress() const;
    bool showsDeliveryNote() const;
    bool busy() const;
    QString error() const;
    bool hasError() const;
    // Seconds left before a new code may be asked for (0 when it may).
    long long resendRemaining() const;
    QString resendTitle() const;
    bool resendEnabled() const;
    static QVariantMap texts();

    // The buttons. Each starts one operation of the model and returns at
    // once; none does anything while the model is busy signing in.
    Q_INVOKABLE void continueAsGuest();
    // "Получить код": a code for the address as typed.
    Q_INVOKABLE void requestCode();
    // "Войти в аккаунт": the code as it stands.
    Q_INVOKABLE void verifyCode();
    // The resend row: a new code for the address it was sent to (not the
    // field's text), only once the countdown has run out.
    Q_INVOKABLE void resendCode();
    // "Изменить адрес": back to the first step, the address kept, the code
    // and the error gone.
    Q_INVOKABLE void changeAddress();
    Q_INVOKABLE void signInReviewer();
    // "Привязать устройство": the device-link sheet over the sign-in sheet.
    Q_INVOKABLE void linkDevice();
    // "Позже": the sheet closes without a sign-in.
    Q_INVOKABLE void later();

signals:
    void loginEmailChanged();
    void loginCodeChanged();
    void linkingDeviceChanged();
    void reviewerExpandedChanged();
    void reviewerUsernameChanged();
    void reviewerPasswordChanged();
    void shownChanged();
    void stepChanged();
    void emailAddressChanged();
    void busyChanged();
    void errorChanged();
    void resendChanged();

private:
    // Ticks once a second while the sheet shows the code step.
    void updateTicking();
    void tick();

    VPNModel& model_;
    CoreServices& services_;
    QtExecutor executor_;  // the model's operations run here
    QtExecutor bound_;     // bound to this form
    QString loginEmail_;
    QString loginCode_;
    bool linkingDevice_ = false;
    bool reviewerExpanded_ = false;
    QString reviewerUsername_;
    QString reviewerPassword_;
    bool shown_ = false;
    std::optional<Cancelable> ticker_;
    long long shownRemaining_ = 0;
};

}  // namespace qm
