/*
 * Reads engine input: a JSON string field, absent unless it really is a string, and a signalling
 * URL kept only in its strict loopback form.
 */
#include "testbed/engine/engine_io.h"

namespace testbed {

std::optional<std::string> StringField(const base::json::Value &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<QUrl> LoopbackSignalUrl(const std::string &text)
{
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    // A URL with no port reads as -1 here and fails the port check.
    if (!url.isValid() || url.scheme() != u"ws" || url.host() != u"127.0.0.1" || url.port() < 1
        || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()
        || (!url.path().isEmpty() && url.path() != u"/")) {
        return std::nullopt;
    }
    return url;
}

} // namespace testbed
