// The session window's side of its file window: the session's file requests and the messages
// of the file protocol handed to the window in the slot.

#include "desktop/session/remote_window.h"

#include "desktop/files/file_requests.h"
#include "desktop/files/files_window.h"

namespace desktop {

void RemoteWindow::ReceiveFiles(const Value &message)
{
    if (auto *files = dynamic_cast<files::FilesWindow *>(FileWindow.data()))
        files->Receive(message);
}

std::shared_ptr<files::FileSession> RemoteWindow::FileRequests()
{
    if (!m_fileSession)
        m_fileSession = std::make_shared<files::FileSession>(clock());
    return m_fileSession;
}

} // namespace desktop
