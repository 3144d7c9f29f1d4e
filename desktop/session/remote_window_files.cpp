// The session window's side of its file window: the messages of the file protocol handed to
// the window in the slot.

#include "desktop/session/remote_window.h"

#include "desktop/files/files_window.h"

namespace desktop {

void RemoteWindow::ReceiveFiles(const Value &message)
{
    if (auto *files = dynamic_cast<files::FilesWindow *>(FileWindow.data()))
        files->Receive(message);
}

} // namespace desktop
