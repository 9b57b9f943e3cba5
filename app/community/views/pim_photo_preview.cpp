/*
 * Builds a photo source that answers from a pre-filled cache. Three pictures are drawn, encoded as
 * JPEG and put through the cache one by one, each waited for; a fourth path gets a load that just
 * sleeps. The services behind the returned object share the same cache and hand out the same
 * token.
 */
#include "app/community/views/pim_photo_preview.hpp"

#include <future>

#include <QBuffer>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "app/community/model/pim_image_cache.hpp"
#include "app/home/pim_palette.hpp"
#include "platform/runtime/runtime.hpp"

namespace qm {

namespace asio = boost::asio;

namespace {

// The pictures are stored under this token and the credentials return it too; the two must stay
// equal for lookups to match what was stored.
constexpr const char* previewToken = "preview";

// A drawn stand-in for a cat photo: a warm sky, a low sun and a sill.
Bytes picture(int width, int height, QColor sky) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, height);
    gradient.setColorAt(0, sky);
    gradient.setColorAt(1, PimPalette::cream());
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(PimPalette::coral());
    // For a 600x600 picture the sun is centred at (420, 270) with radius 96, and the sill starts
    // at y 468.
    painter.drawEllipse(QPointF(width * 0.7, height * 0.45), height * 0.16, height * 0.16);
    painter.setBrush(PimPalette::pine());
    painter.drawRect(QRectF(0, height * 0.78, width, height * 0.22));
    // Painting must be finished before the writer reads the image.
    painter.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.write(image);
    return Bytes(out.begin(), out.end());
}

asio::awaitable<Bytes> neverEnding(TimerService& timers) {
    // One long sleep keeps the load in progress; empty bytes come back only after it runs out.
    co_await sleepFor(timers, 24 * 3600);
    co_return Bytes();
}

}  // namespace

std::unique_ptr<PimRemotePhotos> makeRemotePhotosPreview(Runtime& runtime, std::shared_ptr<PimImageCache> cache,
                                                       QtExecutor executor) {
    auto services = std::make_shared<PimServices>();
    services->executor = runtime.executor();
    services->timers = &runtime.timers();
    services->orderedEndpoints = [](std::vector<AccessAPI::Endpoint> list)
        -> asio::awaitable<std::vector<AccessAPI::Endpoint>> { co_return list; };
    services->forgetRoutes = [](const Url&) {};
    services->credentials = [] { return PimCredentials{{}, previewToken}; };
    services->imageCache = cache;

    const std::pair<const char*, Bytes> stored[] = {
        {"posts/loaded/image", picture(600, 600, QColor(0xf4, 0xc2, 0x9a))},
        {"posts/wide/image", picture(1200, 800, QColor(0x9c, 0xb8, 0xd8))},
        {"avatars/preview_avatar_0001", picture(200, 200, QColor(0xe8, 0xa8, 0x8c))},
    };
    for (const auto& [path, bytes] : stored) {
        auto shared = std::make_shared<const Bytes>(bytes);
        auto load = [shared]() -> asio::awaitable<Bytes> { co_return *shared; };
        // Blocks until the cache has answered, and rethrows a failure. The caller must therefore
        // not be on the thread that runs the runtime's executor, or the wait could not end.
        asio::co_spawn(runtime.executor(), cache->data(previewToken, path, load), asio::use_future).get();
    }
    TimerService* timers = &runtime.timers();
    // Detached rather than waited for, as this load would hold the caller for the whole sleep. It
    // uses the runtime's timers through a pointer, so the runtime must outlive it.
    asio::co_spawn(runtime.executor(),
                   cache->data(previewToken, "posts/loading/image", [timers] { return neverEnding(*timers); }),
                   asio::detached);
    return std::make_unique<PimRemotePhotos>(PimAPI(services), executor);
}

}  // namespace qm
