#pragma once

// A computer's last screen picture, stretched uniformly into its box and centred. The picture
// is held by value: it shares its pixels with the window's cache until either side replaces it.
//
// Threads: the user-interface thread only.

#include <QImage>
#include <QPainter>
#include <QWidget>

namespace desktop {

class PreviewImage final : public QWidget
{
public:
    explicit PreviewImage(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("DevicePreviewImage"));
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }
    const QImage &Picture() const { return m_picture; }
    void SetPicture(const QImage &picture)
    {
        if (picture == m_picture)
            return;
        m_picture = picture;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (m_picture.isNull() || m_picture.width() <= 0 || m_picture.height() <= 0)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSize fitted = m_picture.size().scaled(size(), Qt::KeepAspectRatio);
        painter.drawImage(
            QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted),
            m_picture);
    }

private:
    QImage m_picture;
};

} // namespace desktop
