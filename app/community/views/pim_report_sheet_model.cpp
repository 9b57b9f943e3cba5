/*
 * Holds the complaint form's state and runs its one request. use() stores a sender and an
 * executor, submit() starts the sender as a task, and finish() records the outcome and ends the
 * busy state. Setters signal real changes only, and canSubmit, being derived from busy and reason,
 * is compared before and after each change of either.
 */
#include "app/community/views/pim_report_sheet_model.hpp"

#include "app/community/model/community_records.hpp"
#include "app/connection/model_task.hpp"
#include "app/shell/app_context.hpp"

namespace qm {

namespace {

boost::asio::awaitable<void> sendReport(PimAPI api, json::Json body) {
    // Any decodable reply counts; its "ok" is not read.
    co_await api.request<PimOK>("report", "POST", std::move(body));
}

}  // namespace

PimReportSheetModel::PimReportSheetModel(QObject* parent) : QObject(parent) {}

void PimReportSheetModel::setApp(AppContext* app) {
    if (app_ == app) return;
    app_ = app;
    // A null app leaves the earlier sender and executor in place.
    if (app) use(app->community(), app->executor());
    emit appChanged();
}

void PimReportSheetModel::use(PimAPI api, QtExecutor executor) {
    // The lambda keeps its own API object and copies it for each call, so the sender can be used
    // again after a failure.
    use([api = std::move(api)](json::Json body) { return sendReport(api, std::move(body)); }, executor);
}

void PimReportSheetModel::use(Sender sender, QtExecutor executor) {
    send_ = std::move(sender);
    executor_ = executor;
}

void PimReportSheetModel::setPostID(const QString& id) {
    if (postID_ == id) return;
    postID_ = id;
    emit postIDChanged();
}

void PimReportSheetModel::setCommentID(const QString& id) {
    if (commentID_ == id) return;
    commentID_ = id;
    emit commentIDChanged();
}

void PimReportSheetModel::setReason(const QString& reason) {
    if (reason_ == reason) return;
    // Sampled before the change: going from an empty reason to a single space signals
    // reasonChanged but not canSubmitChanged.
    const bool could = canSubmit();
    reason_ = reason;
    emit reasonChanged();
    if (could != canSubmit()) emit canSubmitChanged();
}

bool PimReportSheetModel::canSubmit() const { return !busy_ && !reason_.trimmed().isEmpty(); }

QString PimReportSheetModel::title() const {
    return QString::fromUtf8(sent_ ? ReportTexts::sentTitle : ReportTexts::formTitle);
}

QString PimReportSheetModel::submitTitle() const {
    return QString::fromUtf8(busy_ ? ReportTexts::submitting : ReportTexts::submit);
}

json::Json PimReportSheetModel::body(const QString& postID, const QString& commentID, const QString& reason) {
    json::Json body = json::Json::object();
    body["postID"] = postID.toStdString();
    body["commentID"] = commentID.toStdString();
    body["reason"] = reason.toStdString();
    return body;
}

void PimReportSheetModel::setBusy(bool busy) {
    if (busy_ == busy) return;
    const bool could = canSubmit();
    busy_ = busy;
    emit busyChanged();
    if (could != canSubmit()) emit canSubmitChanged();
}

void PimReportSheetModel::submit() {
    // sent_ needs its own check: after success busy is false and the reason is still there, so
    // canSubmit() is true again.
    if (!canSubmit() || sent_ || !send_ || !executor_) return;
    // The old failure stays in view while this attempt runs.
    setBusy(true);
    // Not bound to the sheet: the complaint is sent even if the sheet closes.
    QPointer<PimReportSheetModel> self(this);
    ModelTask::spawn(*executor_, send_(body(postID_, commentID_, reason_)),
                     [self](std::exception_ptr failure) {
                         // The pointer is null once the sheet is gone, and the answer is dropped.
                         if (self) self->finish(failure);
                     });
}

void PimReportSheetModel::finish(std::exception_ptr failure) {
    if (failure) {
        const QString text = QString::fromStdString(failureText(failure));
        // An unset error differs even from an empty text, so a failure without words still turns
        // hasError on.
        if (error_ != text) {
            error_ = text;
            emit errorChanged();
        }
    } else {
        sent_ = true;
        emit sentChanged();
    }
    // Comes last, so the error or the thank-you state is already set when busy ends and the plain
    // form does not flash up between.
    setBusy(false);
}

}  // namespace qm
