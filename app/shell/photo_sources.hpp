// Where the photo screens (the support composer, compose, the profile
// editor) get a photo from: the desktop's file dialog, and the bounded read
// of the chosen file off the Qt thread.
//
// How a screen reads a photo. Its QML opens the chooser and hands the chosen
// file to its controller:
//
//     PimPhotoChooser { id: chooser; onChosen: (file) => controller.importFile(file) }
//     Button { text: "Из файлов"; onClicked: chooser.open() }
//
// and the controller (C++, a task on the Qt executor) reads it without
// blocking the window, then works on the bytes, heavy work off the Qt thread
// too:
//
//     Bytes bytes = co_await photos.read(file, PhotoSources::uploadLimit,
//                                        {"Выберите фотографию до 40 МБ", "Не удалось открыть фотографию"});
//     std::function<Bytes()> prepare = [bytes] { return preparePhotoForUpload(bytes); };
//     Bytes jpeg = co_await photos.offThread<Bytes>(std::move(prepare));
//
// (Work handed to offThread is a named local: GCC 12 destroys a lambda
// temporary written inside a co_await expression twice.)
//
// A FIFO, a device, a folder or a file over the limit is refused with the
// caller's texts and never read (readPhotoFile).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/pending_completion.hpp"
#pragma pop_macro("emit")

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "app/shell/photo_file_reader.hpp"
#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"

class QThreadPool;

namespace qm {

class PhotoSources : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes its one PhotoSources.")

public:
    // The photo screens' limit: 40,000,000 bytes pass, one more is refused.
    static constexpr std::size_t uploadLimit = 40'000'000;

    // Reads run on a pool of `threads` threads of its own, so a slow disk
    // never holds up the runtime's network work or the window.
    explicit PhotoSources(int threads = 2, QObject* parent = nullptr);
    ~PhotoSources() override;

    // The file at `file` (a local file URL, as the chooser gives it, or a
    // path), read on the pool; resumes on the caller's executor. Throws what
    // readPhotoFile throws; a URL that names no local file is refused with
    // texts.notAPhoto.
    boost::asio::awaitable<Bytes> read(QUrl file, std::size_t maxBytes, PhotoFileTexts texts);

    // `work` run on the pool; its result or exception comes back on the
    // caller's executor. For the work a photo needs after reading (decoding,
    // preparing the upload) so that it never stalls the window.
    template <class T>
    boost::asio::awaitable<T> offThread(std::function<T()> work) {
        using Signature = void(std::exception_ptr, T);
        std::function<void(std::shared_ptr<PendingCompletion<Signature>>)> start =
            [this, work = std::move(work)](std::shared_ptr<PendingCompletion<Signature>> waiter) {
                submit([waiter, work] {
                    try {
                        waiter->complete(nullptr, work());
                    } catch (...) {
                        waiter->complete(std::current_exception(), T{});
                    }
                });
            };
        co_return co_await initiatePending<Signature>(std::move(start), boost::asio::use_awaitable);
    }

private:
    void submit(std::function<void()> job);

    std::unique_ptr<QThreadPool> pool_;
};

// What the file dialog offers (PimPhotoChooser.qml reads it as a singleton).
class PhotoChoice : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Every image format this build can decode.
    Q_INVOKABLE static QStringList imageNameFilters();
    // The support composer's: JPEG and PNG only.
    Q_INVOKABLE static QStringList jpegAndPngNameFilters();
    // Where the photo picker starts: the user's Pictures folder.
    Q_INVOKABLE static QUrl picturesFolder();
};

}  // namespace qm
