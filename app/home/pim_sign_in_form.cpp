/*
 * Feeds the sign-in sheet from the connection model and turns its buttons into model operations.
 * The typed fields are held here, while the step, the error, the busy state and the retry moment
 * are read from the model at each call. The constructor passes the model's change signals on as
 * the form's own, so that QML reads those values again. The countdown is worked out from the
 * clock; the ticker only announces that its whole number of seconds has changed.
 */
#include "app/home/pim_sign_in_form.hpp"

#include <cmath>

#include <boost/asio/co_spawn.hpp>

#include "app/connection/model_task.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/home/sign_in_texts.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/core_services.hpp"

namespace qm {

namespace {

constexpr qsizetype codeLength = 6;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

PimSignInForm::PimSignInForm(VPNModel& model, CoreServices& services, QtExecutor executor, QObject* parent)
    : QObject(parent), model_(model), services_(services), executor_(executor), bound_(executor.boundTo(this)) {
    // The step is half of the condition for ticking, so the ticker is looked at again whenever the
    // challenge comes or goes.
    connect(&model_, &VPNModel::emailChallengeChanged, this, [this] {
        emit stepChanged();
        updateTicking();
    });
    connect(&model_, &VPNModel::emailAddressChanged, this, &PimSignInForm::emailAddressChanged);
    connect(&model_, &VPNModel::activationErrorChanged, this, &PimSignInForm::errorChanged);
    // resendEnabled depends on the busy state as well; without the second signal the resend button
    // would keep its old state.
    connect(&model_, &VPNModel::activationBusyChanged, this, [this] {
        emit busyChanged();
        emit resendChanged();
    });
    // The new count is stored before it is announced, so the next tick compares with what the
    // sheet already shows and does not announce it twice.
    connect(&model_, &VPNModel::emailRetryAtChanged, this, [this] {
        shownRemaining_ = resendRemaining();
        emit resendChanged();
    });
}

// The ticker's callback holds a plain pointer to this form, so the ticker is cancelled before the
// form goes.
PimSignInForm::~PimSignInForm() {
    if (ticker_) ticker_->cancel();
}

// "12 34-567" gives "123456": the space and the dash are skipped and the seventh digit is cut.
// Digits of other scripts fall outside '0' to '9' and are dropped too.
QString PimSignInForm::normalizedCode(const QString& value) {
    QString digits;
    for (const QChar c : value) {
        if (digits.size() == codeLength) break;
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
    }
    return digits;
}

// Rounding up keeps the wait from ending early: with retryAt 100 and now 40.2 the result is 60,
// and with 0.3 s left it is still 1.
long long PimSignInForm::secondsUntil(double retryAt, double now) {
    const double left = std::ceil(retryAt - now);
    // Written as a negation so that NaN, which fails every such comparison, also gives 0.
    if (!(left > 0)) return 0;
    // A retry moment absurdly far ahead still reads as a number of seconds.
    return left > 1e15 ? static_cast<long long>(1e15) : static_cast<long long>(left);
}

QString PimSignInForm::resendTitle(long long remaining) {
    if (remaining < 1) return text(SignInTexts::resend);
    return text(SignInTexts::resendIn) + QString::number(remaining) + text(SignInTexts::secondsUnit);
}

// Writing the value already held sends no signal, which keeps a two-way QML binding from going
// round in circles. The other setters follow the same rule.
void PimSignInForm::setLoginEmail(const QString& value) {
    if (loginEmail_ == value) return;
    loginEmail_ = value;
    emit loginEmailChanged();
}

// The comparison uses the normalised code, so input that differs only in dropped characters counts
// as no change.
void PimSignInForm::setLoginCode(const QString& value) {
    const QString code = normalizedCode(value);
    if (loginCode_ == code) return;
    loginCode_ = code;
    emit loginCodeChanged();
}

void PimSignInForm::setLinkingDevice(bool value) {
    if (linkingDevice_ == value) return;
    linkingDevice_ = value;
    emit linkingDeviceChanged();
}

void PimSignInForm::setReviewerExpanded(bool value) {
    if (reviewerExpanded_ == value) return;
    reviewerExpanded_ = value;
    emit reviewerExpandedChanged();
}

void PimSignInForm::setReviewerUsername(const QString& value) {
    if (reviewerUsername_ == value) return;
    reviewerUsername_ = value;
    emit reviewerUsernameChanged();
}

void PimSignInForm::setReviewerPassword(const QString& value) {
    if (reviewerPassword_ == value) return;
    reviewerPassword_ = value;
    emit reviewerPasswordChanged();
}

void PimSignInForm::setShown(bool value) {
    if (shown_ == value) return;
    shown_ = value;
    emit shownChanged();
    updateTicking();
}

bool PimSignInForm::codeStep() const { return model_.emailChallenge().has_value(); }

QString PimSignInForm::title() const { return text(codeStep() ? SignInTexts::codeTitle : SignInTexts::welcomeTitle); }

QString PimSignInForm::emailAddress() const { return model_.emailAddress(); }

bool PimSignInForm::showsDeliveryNote() const {
    const auto& challenge = model_.emailChallenge();
    return challenge && challenge->delivery == "unknown";
}

bool PimSignInForm::busy() const { return model_.activationBusy(); }

// An absent error and an empty message both read as an empty string here; hasError tells them
// apart.
QString PimSignInForm::error() const { return model_.activationError().value_or(QString()); }

bool PimSignInForm::hasError() const { return model_.activationError().has_value(); }

// Worked out from the clock at each call, so the title and the enabled state are right between
// ticks and while no ticker runs.
long long PimSignInForm::resendRemaining() const {
    return secondsUntil(model_.emailRetryAt().sinceReferenceDate, services_.clock().now().sinceReferenceDate);
}

QString PimSignInForm::resendTitle() const { return resendTitle(resendRemaining()); }

bool PimSignInForm::resendEnabled() const { return !busy() && resendRemaining() < 1; }

QVariantMap PimSignInForm::texts() {
    const std::pair<const char*, const char*> all[] = {
        {"welcomeTitle", SignInTexts::welcomeTitle},
        {"codeTitle", SignInTexts::codeTitle},
        {"guest", SignInTexts::guest},
        {"guestNote", SignInTexts::guestNote},
        {"accountPrompt", SignInTexts::accountPrompt},
        {"linkPrompt", SignInTexts::linkPrompt},
        {"linkDevice", SignInTexts::linkDevice},
        {"orByMail", SignInTexts::orByMail},
        {"emailLabel", SignInTexts::emailLabel},
        {"emailPlaceholder", SignInTexts::emailPlaceholder},
        {"requestCode", SignInTexts::requestCode},
        {"requestNote", SignInTexts::requestNote},
        {"reviewerTitle", SignInTexts::reviewerTitle},
        {"reviewerUsername", SignInTexts::reviewerUsername},
        {"reviewerUsernameLabel", SignInTexts::reviewerUsernameLabel},
        {"reviewerPassword", SignInTexts::reviewerPassword},
        {"reviewerPasswordLabel", SignInTexts::reviewerPasswordLabel},
        {"reviewerSignIn", SignInTexts::reviewerSignIn},
        {"codeSentTo", SignInTexts::codeSentTo},
        {"changeAddress", SignInTexts::changeAddress},
        {"codePlaceholder", SignInTexts::codePlaceholder},
        {"verify", SignInTexts::verify},
        {"deliveryNote", SignInTexts::deliveryNote},
        {"codeLifetime", SignInTexts::codeLifetime},
        {"preparing", SignInTexts::preparing},
        {"later", SignInTexts::later},
    };
    QVariantMap map;
    for (const auto& [name, value] : all) map.insert(QString::fromLatin1(name), text(value));
    return map;
}

// Brings the ticker in line with shown_ and the step, and may be called at any time: when the
// ticker already matches, nothing happens, so a second one is never started.
void PimSignInForm::updateTicking() {
    const bool wanted = shown_ && codeStep();
    if (wanted == ticker_.has_value()) return;
    if (!wanted) {
        ticker_->cancel();
        ticker_.reset();
        return;
    }
    // No tick kept the count up to date while the ticker was off, so it is taken afresh and
    // announced at once instead of a second later.
    shownRemaining_ = resendRemaining();
    ticker_ = services_.runtime().timers().repeating(bound_, 1, 1, [this] { tick(); });
    emit resendChanged();
}

// Once the count has reached 0 it stays equal and the ticks fall silent, until a new retry moment
// raises it again.
void PimSignInForm::tick() {
    const long long remaining = resendRemaining();
    if (remaining == shownRemaining_) return;
    shownRemaining_ = remaining;
    emit resendChanged();
}

void PimSignInForm::continueAsGuest() {
    if (busy()) return;
    model_.startContinueAsGuest();
}

void PimSignInForm::requestCode() {
    if (busy()) return;
    model_.startRequestEmailCode(loginEmail_, false);
}

void PimSignInForm::verifyCode() {
    if (busy()) return;
    model_.startVerifyEmailCode(loginCode_);
}

// resendEnabled covers both the busy state and the countdown. The address comes from the model,
// because the field may have been edited since the code was sent.
void PimSignInForm::resendCode() {
    if (!resendEnabled()) return;
    model_.startRequestEmailCode(model_.emailAddress(), true);
}

// Clearing the challenge is what leads back to the first step; loginEmail_ is left alone, so the
// address can be corrected rather than typed again.
void PimSignInForm::changeAddress() {
    if (busy()) return;
    model_.clearEmailChallenge();
    model_.setActivationError(std::nullopt);
    setLoginCode(QString());
}

void PimSignInForm::signInReviewer() {
    if (busy()) return;
    // The model's operation runs to its end even if the sheet goes; the
    // password is emptied afterwards, whatever came of it.
    QPointer<PimSignInForm> self(this);
    // Runs on executor_, not bound_, so the completion is not tied to the form's life. That is why
    // it holds a QPointer and checks it before touching the form.
    boost::asio::co_spawn(executor_, model_.signInReviewer(reviewerUsername_, reviewerPassword_),
                          [self](std::exception_ptr failure) {
                              if (self) self->setReviewerPassword(QString());
                              // The password is emptied first, since rethrowing leaves the
                              // handler. A cancellation counts as a normal end and is dropped.
                              if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
                          });
}

void PimSignInForm::linkDevice() {
    if (busy()) return;
    setLinkingDevice(true);
}

void PimSignInForm::later() {
    if (busy()) return;
    model_.setNeedsActivation(false);
}

}  // namespace qm
