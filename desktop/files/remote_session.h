#pragma once

// What the file window uses of the session it belongs to: the remote computer's ID and name,
// the session's file requests and the way out for its peer frames. The session window
// implements it, so the file window never needs the session window itself.
//
// A widget only so that the file window can tell when the session's view is gone (QPointer);
// it adds nothing to what the view shows.
//
// Threads: the user-interface thread only.

#include "desktop/files/file_requests.h"

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace desktop::files {

class RemoteSession : public QWidget
{
public:
    using QWidget::QWidget;

    virtual const std::string &Device() const = 0;
    virtual const QString &Name() const = 0;
    // The session's file requests, shared by every file window of the session.
    virtual std::shared_ptr<FileSession> FileRequests() = 0;
    // Sends one peer frame of the session; true when the core took it.
    virtual QCoro::Task<bool> ExtensionAsync(PeerFrame payload) = 0;
    // The window that shows the session, made on first use.
    virtual QWidget *HostWidget() = 0;
};

} // namespace desktop::files
