#pragma once

// The update engine's own small windows, one at a time in one window of the
// app's look: checking, up to date, an update available with its notes, the
// download's progress, installing, and an error. Every text and rule is here;
// UpdateWindowView.qml only lays them out. The engine (FeedUpdateEngine)
// moves the phases; the buttons come back to it through the actions.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

namespace qm {

class UpdateWindow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The update engine makes its window.")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(Phase phase READ phase NOTIFY changed)
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString notesTitle READ notesTitle CONSTANT)
    Q_PROPERTY(QString notes READ notes NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // 0…1 while downloading; -1 when the share is not known.
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    // The main button (empty: none) and the second one (empty: none).
    Q_PROPERTY(QString primaryButton READ primaryButton NOTIFY changed)
    Q_PROPERTY(QString secondaryButton READ secondaryButton NOTIFY changed)

public:
    enum Phase { Hidden, Checking, UpToDate, Available, Downloading, Installing, Failed };
    Q_ENUM(Phase)

    static constexpr const char* titleText = "Обновление Квиллмира";
    static constexpr const char* checkingText = "Проверяем обновления…";
    static constexpr const char* upToDateText = "У вас последняя версия";
    static constexpr const char* availableText = "Доступна новая версия";
    static constexpr const char* downloadingText = "Загружаем обновление…";
    static constexpr const char* installingText = "Устанавливаем обновление…";
    static constexpr const char* installingMessage = "Когда установка закончится, Квиллмир перезапустится.";
    static constexpr const char* checkFailedText = "Не удалось проверить обновления";
    static constexpr const char* updateFailedText = "Обновление не установлено";
    static constexpr const char* notesTitleText = "Что нового";
    static constexpr const char* installButton = "Установить";
    static constexpr const char* laterButton = "Позже";
    static constexpr const char* cancelButton = "Отменить";
    static constexpr const char* closeButton = "Закрыть";

    struct Actions {
        std::function<void()> install;
        // "Отменить" during the download.
        std::function<void()> cancel;
    };

    explicit UpdateWindow(QObject* parent = nullptr) : QObject(parent) {}
    void setActions(Actions actions) { actions_ = std::move(actions); }

    bool shown() const noexcept { return phase_ != Hidden; }
    Phase phase() const noexcept { return phase_; }
    QString windowTitle() const { return QString::fromUtf8(titleText); }
    QString headline() const { return headline_; }
    QString message() const { return message_; }
    QString notesTitle() const { return QString::fromUtf8(notesTitleText); }
    QString notes() const { return notes_; }
    bool busy() const noexcept { return phase_ == Checking || phase_ == Downloading || phase_ == Installing; }
    double progress() const noexcept { return progress_; }
    QString progressText() const { return progressText_; }
    QString primaryButton() const;
    QString secondaryButton() const;

    // The engine's steps.
    void showChecking();
    void showUpToDate(const QString& installedVersion);
    void showAvailable(const QString& version, const QString& installedVersion, const QString& notes);
    void showDownloading(std::int64_t received, std::int64_t total);
    void showInstalling();
    // `duringCheck`: the check failed (else the download or the install).
    void showFailure(const QString& text, bool duringCheck);
    void hide();

    // The buttons: the main one, the second one, and the window's closing
    // (its close button, Escape), which is the second button's choice.
    Q_INVOKABLE void primary();
    Q_INVOKABLE void secondary();
    Q_INVOKABLE void close() { secondary(); }

    // "12,5 из 40,0 МБ".
    static QString megabytes(std::int64_t received, std::int64_t total);

signals:
    void changed();

private:
    void set(Phase phase, QString headline, QString message);

    Actions actions_;
    Phase phase_ = Hidden;
    QString headline_;
    QString message_;
    QString notes_;
    double progress_ = -1;
    QString progressText_;
};

}  // namespace qm
