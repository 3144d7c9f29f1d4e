// Frames and the remote cursor: the newest announced section is read off the user-interface
// thread into one of two picture buffers while the other is on screen; the painted frame's
// buffer becomes the shown image and the one it replaces takes the next read, so a frame is
// never copied and a read never writes pixels on screen. The cursor shape becomes the pointer
// over the view.

#include "desktop/session/remote_window.h"

#include "desktop/session/session_geometry.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/diagnostic_trace.h"

#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QThreadPool>

#include <cstring>

namespace desktop {

struct FrameWorker::Shared
{
    std::mutex mutex;
    FrameWorker *worker = nullptr;
    QPointer<RemoteWindow> view;
};

FrameWorker::FrameWorker(RemoteWindow &view, RemoteWindow::FrameReader reader)
    : m_view(view)
    , m_reader(std::move(reader))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->worker = this;
    m_shared->view = &view;
}

FrameWorker::~FrameWorker()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->worker = nullptr;
}

void FrameWorker::Wake()
{
    if (m_busy) {
        m_pending = true;
        return;
    }
    run();
}

void FrameWorker::run()
{
    const auto &section = m_view.m_latestSection;
    if (!section || section->empty() || !m_view.wantsFrames())
        return;
    m_busy = true;
    QThreadPool::globalInstance()->start([shared = m_shared, reader = m_reader, name = *section,
                                             buffer = std::move(m_buffer)]() mutable {
        auto frame = reader(name, buffer);
        std::lock_guard lock(shared->mutex);
        // Posted under the lock: the worker cannot go away meanwhile, and Qt drops what was
        // posted to a view deleted later.
        if (shared->worker && shared->view) {
            QMetaObject::invokeMethod(
                shared->view.data(),
                [shared, name = std::move(name), frame = std::move(frame),
                    buffer = std::move(buffer)]() mutable {
                    if (shared->worker)
                        shared->worker->finished(name, std::move(frame), std::move(buffer));
                },
                Qt::QueuedConnection);
        }
    });
}

void FrameWorker::finished(const std::string &section, Outcome<NativeFrames::Frame> frame,
    std::vector<std::uint8_t> buffer)
{
    // The buffer the next read converts into: what the shown frame gave back, or the one the
    // read left unused.
    m_buffer = std::move(buffer);
    if (frame) {
        ++m_view.m_framesRead;
        if (frame->Consistent) {
            m_view.frameRead(section, *frame);
            m_buffer = std::move(frame->Bgra);
        }
    } else {
        m_view.frameFailed(frame.error());
    }
    m_busy = false;
    if (m_pending) {
        m_pending = false;
        run();
    }
}

bool RemoteWindow::wantsFrames() const
{
    return m_presented || m_previewPulse;
}

void RemoteWindow::frameFailed(const Failure &failure)
{
    if (failure.Kind() == FailureKind::Canceled || !m_frameFailure.empty())
        return;
    m_frameFailure = failure.TypeName() + ": " + failure.Message();
    if (m_services.diagnostics)
        m_services.diagnostics->Failure("session", "frame-failed", failure);
}

void RemoteWindow::frameRead(const std::string &section, NativeFrames::Frame &frame)
{
    if (m_closed || m_ended || !m_latestSection || *m_latestSection != section)
        return;
    const QSize size(frame.layout.Width, frame.layout.Height);
    if (size.isEmpty()
        || frame.Bgra.size() < std::size_t(size.width()) * std::size_t(size.height()) * 4)
        return;
    const bool resized = m_frame.isNull() || m_frameSize != size;
    // The two images wrap the two buffers and change places with them; one is made again only
    // when its buffer moved (a new size, or a read that could not reuse it).
    std::swap(m_framePixels, frame.Bgra);
    std::swap(m_frame, m_spareFrame);
    if (m_frame.size() != size || m_frame.constBits() != m_framePixels.data()) {
        m_frame = QImage(m_framePixels.data(), size.width(), size.height(), size.width() * 4,
            QImage::Format_RGB32);
    }
    if (resized) {
        m_frameSize = size;
        m_screen->SetImage(&m_frame);
        UpdateImageSize();
    } else {
        m_screen->FrameChanged();
    }
    m_frameIndex = frame.layout.Index;
    m_status->hide();
    m_reconnecting = false;
    if (FrameReady)
        FrameReady();
    m_previewPulse = false;
}

void RemoteWindow::releaseFrame()
{
    m_screen->SetImage(nullptr);
    m_frame = QImage();
    m_spareFrame = QImage();
    m_framePixels = {};
    m_frameSize = QSize(0, 0);
}

void RemoteWindow::SetRemoteCursor(const Value &message)
{
    auto shape = CursorShape::Parse(message);
    if (!shape)
        return;
    QImage image(shape->width, shape->height, QImage::Format_RGBA8888);
    const std::size_t row = std::size_t(shape->width) * 4;
    for (int y = 0; y < shape->height; ++y)
        std::memcpy(image.scanLine(y), shape->rgba.data() + row * std::size_t(y), row);
    m_cursorImage = std::move(image);
    m_cursorHotspot = QPoint(shape->hotspotX, shape->hotspotY);
    const QPixmap pixmap = QPixmap::fromImage(m_cursorImage);
    m_ownerImage->setPixmap(pixmap);
    m_viewportCursor = QCursor(pixmap, shape->hotspotX, shape->hotspotY);
    m_viewport->setCursor(*m_viewportCursor);
    m_screen->setCursor(*m_viewportCursor);
    updateOwnerPointer();
}

void RemoteWindow::clearCursor()
{
    m_ownerPointer.reset();
    m_ownerImage->clear();
    m_ownerImage->hide();
    m_viewport->unsetCursor();
    m_screen->unsetCursor();
    m_viewportCursor.reset();
    m_cursorImage = QImage();
}

QImage RemoteWindow::SnapshotPreview() const
{
    if (m_frame.isNull() || m_frameSize.width() <= 0 || m_frameSize.height() <= 0)
        return {};
    const QSize target = SessionGeometry::PreviewSize(m_frameSize);
    const int width = m_frameSize.width();
    const int height = m_frameSize.height();
    QImage preview(target, QImage::Format_RGB32);
    for (int y = 0; y < target.height(); ++y) {
        const int sy = int(std::int64_t(y) * height / target.height());
        const auto *source = reinterpret_cast<const std::uint32_t *>(m_frame.constScanLine(sy));
        auto *out = reinterpret_cast<std::uint32_t *>(preview.scanLine(y));
        for (int x = 0; x < target.width(); ++x)
            out[x] = source[std::int64_t(x) * width / target.width()];
    }
    return preview;
}

} // namespace desktop
