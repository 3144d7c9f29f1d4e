#include "internal/ownerpanel/owner_client.h"

#include "internal/base/origin.h"
#include "internal/base/secret_json.h"
#include "internal/base/secure_bytes.h"
#include "internal/net/http_client.h"

#include <QNetworkProxy>
#include <QUrl>

#include <array>

namespace ownerpanel {

using base::json::Value;

namespace {

// Only ASCII letters, digits, '-' and '_' pass; any other UTF-16 unit fails.
bool isKeyCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'
        || u == '_';
}

// The names the panel takes; every other is refused before anything is sent.
constexpr std::array<std::string_view, 12> kPassedOn
    = {"name", "quit", "pause", "resume", "password", "autostart", "disconnect", "password-mode",
        "password-random", "password-remove", "permissions-input", "permissions-screen"};

// What the core reads of the panel's state.
struct PanelState
{
    std::string name;
    std::string id;
    std::string server;
    std::string password;
    std::string passwordMode;
    bool hasPermanentPassword = false;
    bool passwordModesSupported = false;
    bool online = false;
    bool paused = false;
    bool connected = false;
    bool autostart = false;
    std::uint64_t show = 0;
    bool settings = false;
    std::string error;

    // The password read from the panel is handed to base::wipe when the state goes away.
    ~PanelState() { base::wipe(password); }

    // Binds each member to its JSON name. The show reader captures this, so the state must be
    // alive while the reader reads.
    void bind(base::json::RecordReader &reader)
    {
        reader.field("name", name)
            .field("id", id)
            .field("server", server)
            .field("password", password)
            .field("password_mode", passwordMode)
            .field("has_permanent_password", hasPermanentPassword)
            .field("password_modes_supported", passwordModesSupported)
            .field("online", online)
            .field("paused", paused)
            .field("connected", connected)
            .field("autostart", autostart)
            .field("show",
                [this](simdjson::dom::element element) -> base::Status {
                    std::uint64_t number = 0;
                    // get_uint64 fails for negative, fractional and non-numeric values, and each
                    // of these is reported as a wrong type.
                    if (element.get_uint64().get(number) != simdjson::SUCCESS)
                        return base::fail("json: field show: wrong type");
                    show = number;
                    return {};
                })
            .field("settings", settings)
            .field("error", error);
    }
};

} // namespace

base::Result<std::unique_ptr<OwnerClient>> attachOwner(std::string_view address)
{
    // Every rejection returns this same code.
    const auto invalid = [] { return base::fail("INVALID_OWNER_ENDPOINT"); };
    const QUrl url(QString::fromUtf8(address.data(), qsizetype(address.size())), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "http" || url.host() != "127.0.0.1")
        return invalid();
    // The address text itself is checked as well as QUrl's parsed host.
    if (!base::LoopbackHostAsWritten(address))
        return invalid();
    // QUrl reports -1 when no port is given, so a missing port fails the range check.
    const int port = url.port();
    if (port < 1024 || port > 65535)
        return invalid();
    if (!url.userInfo().isEmpty() || url.path(QUrl::FullyEncoded) != "/" || url.hasQuery())
        return invalid();
    const QString key = url.fragment(QUrl::FullyDecoded);
    // The key is the whole decoded fragment. It must be present, exactly kKeyLength long, and made
    // only of key characters.
    if (!url.hasFragment() || key.size() != qsizetype(kKeyLength)
        || !std::all_of(key.begin(), key.end(), isKeyCharacter))
        return invalid();
    // The origin is rebuilt from the port alone, so it never carries a path or fragment.
    return std::make_unique<OwnerClient>(
        "http://127.0.0.1:" + std::to_string(port), key.toStdString());
}

OwnerClient::OwnerClient(std::string origin, std::string key)
    : m_origin(std::move(origin))
    , m_key(std::move(key))
    , m_http(std::make_unique<net::HttpClient>())
{
    // With no proxy, the requests go straight to loopback instead of through any configured proxy.
    m_http->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

OwnerClient::~OwnerClient()
{
    base::wipe(m_key);
}

QCoro::Task<base::Status> OwnerClient::call(base::CancellationToken context, QByteArray method,
    QByteArray path, std::optional<Value> body, base::json::RecordReader *answer)
{
    // A request canceled before sending is reported as unavailable, wrapping the cancellation.
    if (context.isCanceled())
        co_return base::fail(
            base::Error::wrap("HOST_ATTACHMENT_UNAVAILABLE", base::Error::canceled()));
    net::HttpRequest request;
    request.method = method;
    request.url = QUrl(QString::fromStdString(m_origin) + QString::fromLatin1(path));
    request.headers = {{"Origin", QByteArray::fromStdString(m_origin)},
        {"X-Panel-Key", QByteArray::fromStdString(m_key)}, {"Content-Type", "application/json"}};
    request.timeout = kRequestTimeout;
    request.maxResponseBytes = kMaxAnswerBytes;
    // The status decides first; only a success whose answer is wanted is read (and capped).
    request.bodyWanted = [wanted = answer != nullptr](
                             int status) { return wanted && status >= 200 && status <= 299; };
    if (body) {
        // The encoded text and the body's strings are wiped once the bytes sit in request.body.
        std::string text = base::json::Encode(*body);
        request.body = QByteArray::fromStdString(text);
        base::wipe(text);
        base::json::WipeStrings(*body);
    }
    // Sent as a copy: once the exchange is over ours is the only holder of the bytes, and they
    // are overwritten where they lie.
    auto sent = co_await m_http->send(request);
    // After the exchange, the request's body and headers, key included, are handed to base::wipe.
    base::wipe(request.body);
    for (auto &[name, value] : request.headers)
        base::wipe(value);
    if (!sent) {
        // A response over kMaxAnswerBytes counts as a bad answer; every other transport failure
        // counts as unavailable.
        if (sent.error().text() == "response too large")
            co_return base::fail(base::Error::wrap("INVALID_OWNER_RESPONSE", sent.error()));
        co_return base::fail(
            base::Error::publicFailure("HOST_ATTACHMENT_UNAVAILABLE", sent.error()));
    }
    net::HttpResponse &response = *sent;
    // The guard wipes the answer bytes on every return path below.
    struct Wipe
    {
        QByteArray &bytes;
        ~Wipe() { base::wipe(bytes); }
    } wipeAnswer {response.body};
    // Any non-2xx status is refused as OWNER_ACTION_DENIED, wrapping the status.
    if (response.status < 200 || response.status > 299)
        co_return base::fail(
            base::Error::wrap("OWNER_ACTION_DENIED", base::Error::httpStatus(response.status)));
    // With no reader, bodyWanted was false, so success needs only the status.
    if (!answer)
        co_return base::Status {};
    // The state carries the password: the parser's copies are overwritten too.
    co_return base::json::ReadSecretJson(
        std::string_view(response.body.constData(), std::size_t(response.body.size())),
        [answer](simdjson::dom::element root) { return answer->read(root); });
}

QCoro::Task<base::Result<Value>> OwnerClient::snapshot(base::CancellationToken context)
{
    PanelState state;
    base::json::RecordReader reader;
    // The reader is bound to this state and passed to call, which fills the state from the answer.
    state.bind(reader);
    if (auto read = co_await call(std::move(context), "GET", "/state", std::nullopt, &reader);
        !read)
        co_return base::Result<Value>(base::fail(read.error()));
    // The names change on the way out: password becomes random_password, error becomes state, and
    // manage is always true.
    co_return Value {
        {"name", state.name},
        {"id", state.id},
        {"server", state.server},
        {"online", state.online},
        {"paused", state.paused},
        {"connected", state.connected},
        {"autostart", state.autostart},
        {"random_password", state.password},
        {"password_mode", state.passwordMode},
        {"has_permanent_password", state.hasPermanentPassword},
        {"password_modes_supported", state.passwordModesSupported},
        {"manage", true},
        {"state", state.error},
        {"show", state.show},
        {"settings", state.settings},
    };
}

QCoro::Task<base::Result<Value>> OwnerClient::action(
    base::CancellationToken context, std::string name, std::string value)
{
    // Unknown commands are refused before any request is sent.
    if (std::find(kPassedOn.begin(), kPassedOn.end(), name) == kPassedOn.end())
        co_return base::Result<Value>(base::fail("INVALID_COMMAND"));
    Value body = {{"command", name}};
    // An empty value leaves the "value" key out of the body.
    if (!value.empty())
        body["value"] = value;
    // The body holds its own copy, so the parameter is wiped here and call wipes the body's
    // strings.
    base::wipe(value);
    auto sent = co_await call(context, "POST", "/action", std::move(body));
    if (!sent)
        co_return base::Result<Value>(base::fail(sent.error()));
    // For quit, true is returned without reading the state.
    if (name == "quit")
        co_return Value(true);
    // Any other command returns the state read after it, using the same cancellation token.
    co_return co_await snapshot(std::move(context));
}

} // namespace ownerpanel
