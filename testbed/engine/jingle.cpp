/*
 * Turns a JingleMessage into one iq stanza text and back. EncodeJingle writes an iq with a jingle
 * child whose body depends on the action: a reason for session-terminate, otherwise a desktop
 * content whose transport holds a candidate (session-accept) or a ping (transport-info).
 * ParseJingle walks the reader's tokens, keeps a stack of open element names, and picks fields
 * from the elements it recognises. It then applies the rules the encoder's output meets: a known
 * action, a valid sid, and for session-accept a loopback candidate.
 */
#include "testbed/engine/jingle.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <array>

namespace testbed {
namespace {

// The parser matches iq, jingle, candidate and ping against these namespaces; a root or jingle
// element in another namespace is refused.
constexpr auto kClientNs = "jabber:client";
constexpr auto kJingleNs = "urn:xmpp:jingle:1";
constexpr auto kDescriptionNs = "urn:brisko:desktop:1";
constexpr auto kTransportNs = "urn:brisko:transport:tcp:1";

QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::string s(QStringView text)
{
    return text.toString().toStdString();
}

// 1 to 64 ASCII letters or digits: "5f3a9c01" passes, "5f3a-c01" fails on the dash.
bool validSid(std::string_view sid)
{
    return !sid.empty() && sid.size() <= 64 && std::all_of(sid.begin(), sid.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Exactly 64 characters from 0-9 and lower-case a-f; upper-case hex is refused.
bool validToken(std::string_view token)
{
    return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

bool knownAction(std::string_view action)
{
    constexpr std::array kActions = {jingle::kSessionInitiate, jingle::kSessionAccept,
        jingle::kSessionTerminate, jingle::kTransportInfo};
    return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

// For "  ab\n", first is 2 and the last non-space is at 3, so this gives substr(2, 2) == "ab"; all
// white space gives an empty view.
std::string_view trim(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

} // namespace

std::string EncodeJingle(const JingleMessage &message)
{
    QString out;
    QXmlStreamWriter xml(&out);
    // The id repeats action and sid so equal messages encode equally; transport-info appends the
    // sequence too, e.g. "jingle-transport-info-abc123-917".
    std::string id = "jingle-" + message.action + "-" + message.sid;
    if (message.action == jingle::kTransportInfo)
        id += "-" + std::to_string(message.sequence);

    xml.writeStartElement("iq");
    xml.writeDefaultNamespace(kClientNs);
    xml.writeAttribute("type", "set");
    xml.writeAttribute("id", q(id));
    xml.writeStartElement("jingle");
    xml.writeDefaultNamespace(kJingleNs);
    xml.writeAttribute("action", q(message.action));
    xml.writeAttribute("sid", q(message.sid));
    if (!message.initiator.empty())
        xml.writeAttribute("initiator", q(message.initiator));

    if (message.action == jingle::kSessionTerminate) {
        xml.writeStartElement("reason");
        // The reason text becomes the name of an empty element, so it must be usable as one; empty
        // means success.
        xml.writeEmptyElement(q(message.reason.empty() ? "success" : message.reason));
        xml.writeEndElement();
    } else {
        xml.writeStartElement("content");
        xml.writeAttribute("creator", "initiator");
        xml.writeAttribute("name", "desktop");
        if (message.action == jingle::kSessionInitiate) {
            xml.writeEmptyElement("description");
            xml.writeDefaultNamespace(kDescriptionNs);
            xml.writeAttribute("media", "desktop");
        }
        xml.writeStartElement("transport");
        xml.writeDefaultNamespace(kTransportNs);
        // Only session-accept carries a candidate and only transport-info a ping; session-initiate
        // leaves the transport empty.
        if (message.action == jingle::kSessionAccept) {
            xml.writeEmptyElement("candidate");
            xml.writeAttribute("host", q(message.candidateHost));
            xml.writeAttribute("port", QString::number(message.candidatePort));
            xml.writeAttribute("token", q(message.candidateToken));
        } else if (message.action == jingle::kTransportInfo) {
            xml.writeEmptyElement("ping");
            xml.writeAttribute("seq", QString::number(message.sequence));
        }
        xml.writeEndElement(); // transport
        xml.writeEndElement(); // content
    }
    xml.writeEndElement(); // jingle
    xml.writeEndElement(); // iq
    return out.toStdString();
}

base::Result<JingleMessage> ParseJingle(std::string_view payload)
{
    // fromRawData wraps the trimmed view without copying, which holds because the reader lives
    // only within this call.
    payload = trim(payload);
    QXmlStreamReader xml(QByteArray::fromRawData(payload.data(), qsizetype(payload.size())));
    const base::Error malformed("jingle: malformed");
    JingleMessage message;
    bool sawIq = false;
    bool sawJingle = false;
    QStringList path; // names of the open elements

    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
            return base::fail(malformed); // nothing of ours declares entities
        if (token == QXmlStreamReader::EndElement) {
            // Pops the element just closed, so path.size() is the depth of the next start element.
            path.removeLast();
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QStringView name = xml.name();
        const auto attrs = xml.attributes();
        // A start element at depth 0 is a root: the first must be a jabber:client iq, and a second
        // one, as in two concatenated stanzas, fails.
        if (path.isEmpty()) {
            if (sawIq || name != u"iq" || xml.namespaceUri() != QLatin1String(kClientNs))
                return base::fail(malformed);
            sawIq = true;
        } else if (path.size() == 1 && name == u"jingle"
            && xml.namespaceUri() == QLatin1String(kJingleNs)) {
            // Only a direct child of iq counts, and a second jingle fails rather than overwriting
            // the fields.
            if (sawJingle)
                return base::fail(malformed);
            sawJingle = true;
            message.action = s(attrs.value("action"));
            message.sid = s(attrs.value("sid"));
            message.initiator = s(attrs.value("initiator"));
        } else if (name == u"candidate" && xml.namespaceUri() == QLatin1String(kTransportNs)) {
            message.candidateHost = s(attrs.value("host"));
            bool ok = false;
            const int port = attrs.value("port").toInt(&ok);
            message.candidatePort = ok ? port : 0;
            message.candidateToken = s(attrs.value("token"));
        } else if (name == u"ping" && xml.namespaceUri() == QLatin1String(kTransportNs)) {
            message.sequence = attrs.value("seq").toInt();
        } else if (!path.isEmpty() && path.last() == u"reason") {
            message.reason = s(name);
        }
        path.append(name.toString());
    }
    // hasError covers unfinished or ill-formed input, e.g. a stanza cut short.
    if (xml.hasError() || !sawJingle)
        return base::fail(malformed);
    if (!knownAction(message.action))
        return base::fail("jingle: unknown action");
    if (!validSid(message.sid))
        return base::fail("jingle: bad sid");
    if (message.action == jingle::kSessionAccept
        && (message.candidateHost != "127.0.0.1" || message.candidatePort < 1
            || message.candidatePort > 65535 || !validToken(message.candidateToken))) {
        return base::fail("jingle: bad candidate");
    }
    return message;
}

} // namespace testbed
