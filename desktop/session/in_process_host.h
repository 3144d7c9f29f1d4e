#pragma once

// For window tests: the host's real file session over a private home, run in this process.
// It answers the zr-files-v1 frames a session window sends, as a connected host would, and
// keeps its desktop clipboard in a fake. Header only; the user-interface thread.

#include "desktop/session/remote_window.h"
#include "internal/base/json.h"
#include "internal/platform/console_user_fake.h"
#include "internal/platform/file_clipboard.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/volumes.h"
#include "internal/sessionfiles/protocol.h"
#include "internal/sessionfiles/session.h"

#include <QCoreApplication>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace desktop::testing {

// The host's file session over a private home, answering through the session window.
class InProcessHost
{
public:
    explicit InProcessHost(const std::filesystem::path &home)
        : m_home(home)
    {
        std::filesystem::create_directories(home);
        m_users.setCurrentUser(platform::UserAccount {static_cast<std::uint32_t>(::geteuid()),
            static_cast<std::uint32_t>(::getegid()), {}, "tester", home.string()});
        m_users.setConsoleUser(platform::UserAccount {static_cast<std::uint32_t>(::geteuid()),
            static_cast<std::uint32_t>(::getegid()), {}, "tester", home.string()});
        m_services.identity = &m_identity;
        m_services.users = &m_users;
        m_services.volumes = &m_volumes;
        m_services.clipboard = &Clipboard;
    }

    // One peer frame of the controller; the answer, none for another protocol.
    std::optional<base::json::Value> Answer(const base::json::Value &frame)
    {
        if (frame.value("protocol", "") != "zr-files-v1")
            return std::nullopt;
        Requests.push_back(frame);
        if (Script) {
            if (auto scripted = Script(frame))
                return scripted;
        }
        if (!m_session) {
            auto made = sessionfiles::New(m_services);
            if (!made)
                return base::json::Value {
                    {"id", frame.value("id", 0)}, {"ok", false}, {"error", "UNAVAILABLE"}};
            m_session = std::move(*made);
        }
        auto request = sessionfiles::Decode(frame.dump());
        if (!request)
            return base::json::Value {
                {"id", frame.value("id", 0)}, {"ok", false}, {"error", "INVALID_REQUEST"}};
        auto answer = base::json::Parse(sessionfiles::EncodeResponse(m_session->Handle(*request)));
        if (answer && Edit)
            Edit(*answer);
        return answer ? std::optional<base::json::Value>(*answer) : std::nullopt;
    }
    // An engine message the view sent through its core: a file frame inside "skillBridgeSend"
    // is answered, and the answer reaches the view through the event loop as the engine's
    // "skillBridgeResponse" would, or waits in Held while Hold is set.
    void Sent(QPointer<RemoteWindow> view, const base::json::Value &message)
    {
        if (message.value("type", "") != "skillBridgeSend")
            return;
        auto frame = base::json::Parse(message.value("data", ""));
        if (!frame)
            return;
        if (auto answer = Answer(*frame)) {
            if (Hold)
                Held.push_back(*answer);
            else
                Deliver(view, *answer);
        }
    }
    static void Deliver(QPointer<RemoteWindow> view, const base::json::Value &answer)
    {
        if (!view)
            return;
        const base::json::Value event {{"type", "native"}, {"connectionId", view->ConnectionId()},
            {"message", {{"type", "skillBridgeResponse"}, {"data", answer.dump()}}}};
        QMetaObject::invokeMethod(
            qApp,
            [view, event] {
                if (view)
                    view->Receive(event);
            },
            Qt::QueuedConnection);
    }
    // The answers kept back go out now, and later ones at once.
    void LetGo(QPointer<RemoteWindow> view)
    {
        Hold = false;
        for (const base::json::Value &answer : std::exchange(Held, {}))
            Deliver(view, answer);
    }

    // The ops the window sent, in order.
    std::vector<std::string> Ops(std::size_t from = 0) const
    {
        std::vector<std::string> ops;
        for (std::size_t i = from; i < Requests.size(); ++i)
            ops.push_back(Requests[i].value("op", ""));
        return ops;
    }

    std::vector<base::json::Value> Requests;
    // Answers are kept in Held instead of going out.
    bool Hold = false;
    std::vector<base::json::Value> Held;
    // Answers instead of the host's, where it gives one.
    std::function<std::optional<base::json::Value>(const base::json::Value &frame)> Script;
    // Changes the host's answers on their way.
    std::function<void(base::json::Value &answer)> Edit;
    platform::FakeFileClipboard Clipboard;

private:
    std::filesystem::path m_home;
    platform::FakeIdentity m_identity;
    platform::FakeConsoleUsers m_users;
    platform::FakeVolumes m_volumes;
    sessionfiles::Services m_services;
    std::unique_ptr<sessionfiles::Session> m_session;
};

} // namespace desktop::testing
