/*
 * Two halves answer an alert. The rules work out the shown buttons afresh on each read, so a
 * change of text, role or list needs only to raise buttonsChanged. The presenter queues what C++
 * code asks and holds one request at a time: showNext makes it, a triggered button records its
 * index in chosen_, and finishCurrent, called once the view has closed, hands that index to the
 * asker and schedules the next. Requests still open when the presenter is destroyed are answered
 * with -1.
 */
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/pending_completion.hpp"

#include "app/shell/pim_alert.hpp"

namespace qm {

void PimAlertButton::setText(const QString& text) {
    if (text_ == text) return;
    text_ = text;
    emit textChanged();
}

void PimAlertButton::setRole(Role role) {
    if (role_ == role) return;
    role_ = role;
    emit roleChanged();
}

// Null entries are skipped, so an index into the result may differ from one into `buttons`. A
// confirmation without buttons gets only the cancel button, since the first case is for plain
// alerts; a plain alert holding one destructive button gets nothing added.
std::vector<PimAlertRules::Shown> PimAlertRules::shownButtons(const QList<PimAlertButton*>& buttons,
                                                              bool confirmation) {
    std::vector<Shown> shown;
    bool hasCancel = false;
    for (PimAlertButton* button : buttons) {
        if (!button) continue;
        shown.push_back({button->text(), button->role(), button});
        hasCancel = hasCancel || button->role() == PimAlertButton::Cancel;
    }
    if (shown.empty() && !confirmation) {
        shown.push_back({QString::fromUtf8(okText), PimAlertButton::Cancel, nullptr});
    } else if (confirmation && !hasCancel) {
        shown.push_back({QString::fromUtf8(cancelText), PimAlertButton::Cancel, nullptr});
    }
    return shown;
}

int PimAlertRules::defaultOf(const std::vector<Shown>& shown) {
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].role == PimAlertButton::Normal) return static_cast<int>(i);
    }
    // No button is normal here: a lone cancel button gives 0, a lone destructive one -1, and
    // cancel plus destructive -1, so Return does not pick between them.
    return shown.size() == 1 && shown.front().role != PimAlertButton::Destructive ? 0 : -1;
}

int PimAlertRules::cancelOf(const std::vector<Shown>& shown) {
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].role == PimAlertButton::Cancel) return static_cast<int>(i);
    }
    return -1;
}

QQmlListProperty<PimAlertButton> PimAlertRules::buttonList() {
    using List = QQmlListProperty<PimAlertButton>;
    auto append = [](List* list, PimAlertButton* button) {
        auto* self = static_cast<PimAlertRules*>(list->object);
        self->buttons_.append(button);
        self->watch(button);
        emit self->buttonsChanged();
    };
    auto count = [](List* list) { return static_cast<PimAlertRules*>(list->object)->buttons_.size(); };
    auto at = [](List* list, qsizetype index) { return static_cast<PimAlertRules*>(list->object)->buttons_.at(index); };
    auto clear = [](List* list) {
        auto* self = static_cast<PimAlertRules*>(list->object);
        for (PimAlertButton* button : self->buttons_) {
            if (button) disconnect(button, nullptr, self, nullptr);
        }
        self->buttons_.clear();
        emit self->buttonsChanged();
    };
    return List(this, nullptr, append, count, at, clear);
}

void PimAlertRules::setButtons(QList<PimAlertButton*> buttons) {
    // Old connections go first, so a button that is in both lists does not end up connected twice.
    for (PimAlertButton* button : buttons_) {
        if (button) disconnect(button, nullptr, this, nullptr);
    }
    buttons_ = std::move(buttons);
    for (PimAlertButton* button : buttons_) watch(button);
    emit buttonsChanged();
}

void PimAlertRules::watch(PimAlertButton* button) {
    if (!button) return;
    connect(button, &PimAlertButton::textChanged, this, &PimAlertRules::buttonsChanged);
    connect(button, &PimAlertButton::roleChanged, this, &PimAlertRules::buttonsChanged);
    // The button's own part is already destroyed when this signal comes, so the pointer serves
    // only for comparison.
    connect(button, &QObject::destroyed, this, [this](QObject* gone) {
        buttons_.removeAll(static_cast<PimAlertButton*>(gone));
        emit buttonsChanged();
    });
}

void PimAlertRules::setConfirmation(bool confirmation) {
    if (confirmation_ == confirmation) return;
    confirmation_ = confirmation;
    emit buttonsChanged();
}

QVariantList PimAlertRules::shown() const {
    const auto buttons = shownButtons(buttons_, confirmation_);
    const int defaultButton = defaultOf(buttons);
    QVariantList list;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        list.append(QVariantMap{{QStringLiteral("text"), buttons[i].text},
                                {QStringLiteral("role"), static_cast<int>(buttons[i].role)},
                                {QStringLiteral("isDefault"), static_cast<int>(i) == defaultButton}});
    }
    return list;
}

// `index` counts shown buttons. In a confirmation given one normal button, 0 emits its triggered,
// 1 is the added cancel button and returns true without a signal, 2 returns false.
bool PimAlertRules::trigger(int index) {
    const auto buttons = shownButtons(buttons_, confirmation_);
    if (index < 0 || static_cast<std::size_t>(index) >= buttons.size()) return false;
    if (PimAlertButton* source = buttons[static_cast<std::size_t>(index)].source) emit source->triggered();
    return true;
}

PimAlertPresenter::PimAlertPresenter(QtExecutor executor, QObject* parent)
    : QObject(parent), executor_(executor.boundTo(this)) {}

PimAlertPresenter::~PimAlertPresenter() {
    // Whoever waits hears that no answer will come.
    if (currentAnswered_) currentAnswered_(-1);
    for (auto& pending : queue_) {
        if (pending.answered) pending.answered(-1);
    }
}

// If an answer callback asks again while older alerts wait, the new one joins the back and
// showNext takes the front, so the order asked holds.
void PimAlertPresenter::present(Alert alert, Answered answered) {
    queue_.push_back({std::move(alert), std::move(answered)});
    if (!current_) showNext();
}

boost::asio::awaitable<int> PimAlertPresenter::ask(Alert alert) {
    using Signature = void(int);
    std::function<void(std::shared_ptr<PendingCompletion<Signature>>)> start =
        [this, alert](std::shared_ptr<PendingCompletion<Signature>> waiter) {
            present(alert, [waiter](int answer) { waiter->complete(answer); });
        };
    co_return co_await initiatePending<Signature>(std::move(start), boost::asio::use_awaitable);
}

void PimAlertPresenter::showNext() {
    if (queue_.empty()) return;
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    auto* request = new PimAlertRequest(next.alert.title, next.alert.message, next.alert.confirmation, this);
    for (std::size_t i = 0; i < next.alert.buttons.size(); ++i) {
        auto* button = new PimAlertButton(next.alert.buttons[i].text, next.alert.buttons[i].role, request);
        // A finished request lives on until its deleteLater runs; the check keeps a late click on
        // it from changing the next alert's answer.
        connect(button, &PimAlertButton::triggered, this, [this, request, i] {
            if (current_ == request) chosen_ = static_cast<int>(i);
        });
        request->addButton(button);
    }
    // Set only after the buttons are in: the view reads them as a CONSTANT property and would not
    // hear of later additions.
    current_ = request;
    currentAnswered_ = std::move(next.answered);
    chosen_ = -1;
    emit currentChanged();
}

void PimAlertPresenter::finishCurrent() {
    if (!current_) return;
    PimAlertRequest* finished = current_;
    // The state is taken out and cleared before anything is called, so a second report finds no
    // current alert and returns, and the callback may call present() at once.
    Answered answered = std::move(currentAnswered_);
    const int chosen = chosen_;
    current_ = nullptr;
    currentAnswered_ = nullptr;
    chosen_ = -1;
    // The view may still hold the request in this turn of the event loop.
    finished->deleteLater();
    emit currentChanged();
    if (answered) answered(chosen);
    // The next one shows on a later turn, so the closed alert's view has gone.
    executor_.execute([this] {
        // The answer callback may already have shown one through present().
        if (!current_) showNext();
    });
}

}  // namespace qm
