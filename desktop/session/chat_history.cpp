/*
 * Keeps the chat's entries in one deque with a parallel deque of the request ticket each user
 * message followed, so both move together on every insert and eviction. Requesting, NotSent,
 * ForgetRequests and the page calls keep a queue of open requests, matched to answers oldest
 * first. StartOver clears the host's frames and sets m_following so the next newest page's frames
 * land before the user's messages that stay. The static helpers need no state.
 */
#include "desktop/session/chat_history.h"

#include <QList>

#include <algorithm>
#include <cmath>

namespace desktop {

namespace {

using Value = base::json::Value;

// Null for a non-object, or when "number" is absent or JSON null, so such frames count as having
// no number.
const Value *numberOf(const Value &entry)
{
    if (!entry.is_object())
        return nullptr;
    auto it = entry.find("number");
    return it == entry.end() || it->is_null() ? nullptr : &*it;
}

// The sort key of a numeric number; none for every other entry.
std::optional<double> sortKey(const Value &entry)
{
    const Value *number = numberOf(entry);
    if (!number || !number->is_number())
        return std::nullopt;
    const double key = number->get<double>();
    // NaN has no order, so it is treated as having no key.
    return std::isnan(key) ? std::nullopt : std::optional(key);
}

} // namespace

bool ChatHistory::Add(const Value &frame)
{
    if (const Value *number = numberOf(frame)) {
        // Comparing dumped text means a number is a duplicate only if it prints the same.
        const std::string text = number->dump();
        for (const Value &entry : m_entries) {
            const Value *held = numberOf(entry);
            if (held && held->dump() == text)
                return false;
        }
    }
    keep(frame, std::nullopt);
    return true;
}

const Value *ChatHistory::RememberLocal(const QString &text, Ticket after)
{
    if (after < m_lastAnswered)
        return nullptr;
    Value entry = Value::object();
    entry["text"] = text.toStdString();
    entry["from"] = "remote";
    // After the page being received, like the messages kept at its start.
    const std::size_t following = m_following;
    m_following = 0;
    keep(std::move(entry), after);
    // The message was appended at the end, after the open page's frames, so it joins the ones that
    // stay after the page. The cap keeps the count no larger than the deque.
    m_following = m_pageOpen ? std::min(following + 1, m_entries.size()) : 0;
    return &m_entries.back();
}

void ChatHistory::Clear()
{
    m_entries.clear();
    m_sentAfter.clear();
    m_following = 0;
}

void ChatHistory::keep(Value entry, std::optional<Ticket> sentAfter)
{
    // Evicting at the front can leave m_following past the size, hence the clamp.
    if (m_entries.size() >= kMaxEntries) {
        m_entries.pop_front();
        m_sentAfter.pop_front();
        m_following = std::min(m_following, m_entries.size());
    }
    // With 10 entries and 3 following, the entry goes in at index 7, ahead of those 3.
    const auto at = std::ptrdiff_t(m_entries.size() - m_following);
    m_entries.insert(m_entries.begin() + at, std::move(entry));
    m_sentAfter.insert(m_sentAfter.begin() + at, sentAfter);
}

ChatHistory::Ticket ChatHistory::Requesting(bool newest)
{
    m_open.push_back({++m_lastTicket, newest});
    return m_lastTicket;
}

void ChatHistory::NotSent(Ticket ticket)
{
    std::erase_if(m_open, [ticket](const Request &r) { return r.ticket == ticket; });
}

void ChatHistory::ForgetRequests()
{
    m_open.clear();
    PageEnded();
}

std::optional<ChatHistory::Ticket> ChatHistory::answer(bool newest)
{
    // Open requests of the other kind ahead of the match are dropped for good.
    while (!m_open.empty()) {
        const Request request = m_open.front();
        m_open.pop_front();
        if (request.newest == newest)
            return request.ticket;
    }
    return std::nullopt;
}

void ChatHistory::StartOver()
{
    // A page nobody is known to have asked for is taken as the answer to the last request: what
    // the user sent after that stays.
    const Ticket answered = answer(true).value_or(m_lastTicket);
    m_lastAnswered = std::max(m_lastAnswered, answered);
    std::deque<Value> entries;
    std::deque<std::optional<Ticket>> sentAfter;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        // Sent after the request went out: the host had not kept it when it wrote the page.
        if (m_sentAfter[i] && *m_sentAfter[i] >= answered) {
            entries.push_back(std::move(m_entries[i]));
            sentAfter.push_back(m_sentAfter[i]);
        }
    }
    m_entries = std::move(entries);
    m_sentAfter = std::move(sentAfter);
    // Every entry kept here is a user message, so all of them follow the page.
    m_following = m_entries.size();
    m_pageOpen = true;
}

void ChatHistory::OlderPageBegins()
{
    answer(false);
}

void ChatHistory::PageUnavailable()
{
    // Pops the oldest open request whatever its kind.
    if (!m_open.empty())
        m_open.pop_front();
}

void ChatHistory::PageEnded()
{
    m_following = 0;
    m_pageOpen = false;
}

std::vector<Value> ChatHistory::Sorted(const std::vector<Value> &entries)
{
    std::vector<Value> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Value &a, const Value &b) {
        const auto ka = sortKey(a);
        const auto kb = sortKey(b);
        // Keyless entries go after keyed ones and compare equal to each other, so the stable sort
        // keeps their order.
        if (!ka || !kb)
            return ka.has_value() && !kb.has_value();
        return *ka < *kb;
    });
    return sorted;
}

std::int64_t ChatHistory::FirstNumber(const std::vector<Value> &sorted)
{
    if (sorted.empty())
        return 0;
    const Value *number = numberOf(sorted.front());
    if (!number)
        return 0;
    if (number->is_number_unsigned()) {
        const auto value = number->get<std::uint64_t>();
        // Clamped: e.g. 2^64-1 becomes INT64_MAX.
        return value > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(value);
    }
    if (number->is_number_integer())
        return number->get<std::int64_t>();
    if (number->is_number_float()) {
        const double value = number->get<double>();
        // Outside the 64-bit range (or not a number) it names no message this side can ask for.
        if (!(value > -9.2e18 && value < 9.2e18))
            return 0;
        return std::int64_t(value);
    }
    return 0;
}

std::optional<QString> ChatHistory::Outgoing(const QString &typed)
{
    const QString text = typed.trimmed();
    // The limit counts UTF-8 bytes after trimming: 1000 "ą" are 2000 bytes and pass, 1001 do not.
    if (text.isEmpty() || std::size_t(text.toUtf8().size()) > kMaxTextBytes)
        return std::nullopt;
    return text;
}

std::optional<QString> ChatHistory::DisplayName(const Value &identity)
{
    if (!identity.is_object())
        return std::nullopt;
    auto it = identity.find("name");
    if (it == identity.end() || !it->is_string())
        return std::nullopt;
    const QString name = QString::fromStdString(it->get<std::string>());
    // Counted in code points, so a character outside the BMP counts once.
    if (name.toUcs4().size() > kMaxNameCharacters)
        return std::nullopt;
    return name;
}

bool ChatHistory::Own(const Value &entry)
{
    return base::json::TextOf(entry, "from") == "remote";
}

QString ChatHistory::Text(const Value &entry)
{
    return QString::fromStdString(base::json::TextOf(entry, "text"));
}

} // namespace desktop
