// Photos of the community for the views: the bytes through the photo cache
// (memory, its folder or one shared download per photo), decoded off the Qt
// thread at the size they are shown, and the post pictures among the app's
// resources.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QImage>
#include <QObject>
#include <QSize>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/community/model/pim_api.hpp"
#include "app/core/qt_executor.hpp"
#include "platform/core/bytes.hpp"

namespace qm {

// Lives on the Qt thread; its awaitables resume there. Decoding runs on a
// thread of the source's own, so a photo of 1,600 pixels never holds up the
// window.
class PimRemotePhotos : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The community model holds the remote photos.")

public:
    // How a photo meets the box it is decoded for: `fit` keeps the whole
    // photo inside it, `fill` covers it and crops at the centre, `circle`
    // is `fill` clipped to the box's inscribed circle (antialiased, the rest
    // transparent). A photo smaller than the box is never enlarged (a circle
    // is, to the box).
    enum class Scaling { fit, fill, circle };

    struct Decoded {
        QImage image;
        QSize size;  // the photo's own size, its orientation applied
    };

    // The folder among the resources that holds the post pictures.
    static constexpr std::string_view assetFolder = "CommunityAssets";

    PimRemotePhotos(PimAPI api, QtExecutor executor, QObject* parent = nullptr);
    ~PimRemotePhotos() override;

    const PimAPI& api() const noexcept { return api_; }
    // The Qt thread's executor, bound to this source.
    const QtExecutor& executor() const noexcept { return executor_; }

    // The bytes of the photo at `path` (PimPath): PimAPI::photo, with its
    // failures (no stored access, no entry point, a refusal, bytes that are
    // no photo).
    boost::asio::awaitable<std::shared_ptr<const Bytes>> bytes(std::string path) const;
    // `bytes` decoded for `box` (device pixels; an empty box or an empty
    // height leaves that side free) on the decoding thread; none when they
    // hold no image.
    boost::asio::awaitable<std::optional<Decoded>> decode(std::shared_ptr<const Bytes> bytes, QSize box,
                                                          Scaling scaling) const;
    // The same, on the calling thread. The orientation a JPEG carries is
    // applied, and the photo is decoded straight at its reduced size.
    static std::optional<Decoded> decodeNow(const Bytes& bytes, QSize box, Scaling scaling);
    // How many decodes this source has started (the feed's benchmark).
    std::size_t decodes() const noexcept { return decodes_; }

    // The resource picture named `name` ("<name>.png", ".jpg" or ".jpeg" in
    // the resources' "CommunityAssets"), or none: also for a name that is no
    // plain file name (the name comes from the service).
    std::optional<std::filesystem::path> assetFile(std::string_view name) const;

private:
    struct Decoders;

    PimAPI api_;
    QtExecutor executor_;
    std::unique_ptr<Decoders> decoders_;
    mutable std::atomic<std::size_t> decodes_ = 0;
};

}  // namespace qm
