// The statistics page: a summary line, the live sessions, the history and the 14-day charts.
// Rows are kept by key across refreshes and only their texts are rewritten, so the refresh of
// every poll cycle does not rebuild the lists.

#include "desktop/look/app_styles.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/icons.h"
#include "desktop/main/main_window.h"
#include "desktop/main/statistics_charts.h"
#include "desktop/main/statistics_data.h"
#include "desktop/shell/ui_text.h"

#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

namespace desktop {

namespace {

using Value = base::json::Value;

// A wrapped label that asks for its text's own width, up to its maximum width: a plain wrapped
// label asks for about half of that once its text needs more than one line, and so wraps even
// what fits.
class NaturalWidthLabel final : public QLabel
{
public:
    using QLabel::QLabel;

    // The text is measured wrapped inside an unbounded rectangle, so only its own line breaks
    // split it and the width is that of its widest line. That width plus the margins is capped at
    // maximumWidth, and the height is whatever heightForWidth gives for the capped width. Example:
    // with a maximum of 190, text 120 px wide asks for 120 and one line, while text 300 px wide
    // asks for 190 and the height of two wrapped lines.
    QSize sizeHint() const override
    {
        const QMargins margins = contentsMargins();
        // Both the contents margins and the label's own margin() border the text on each side, so
        // both are added back to the measured text width.
        const int extra = margins.left() + margins.right() + 2 * margin();
        const QRect natural = fontMetrics().boundingRect(
            QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX), Qt::TextWordWrap, text());
        // Capping here, and not in the measuring rectangle, lets short text ask for less than the
        // maximum while long text still wraps at exactly the maximum.
        const int width = std::min(maximumWidth(), natural.width() + extra);
        return {width, heightForWidth(width)};
    }
};

// The content is made resizable to the viewport and the horizontal bar is turned off, so it always
// gets the viewport's width and its wrapped labels wrap to fit instead of scrolling sideways; only
// vertical scrolling is left.
QWidget *scrolling(QWidget *content, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    return scroll;
}

// The list starts with just a stretch, which keeps any rows placed before it packed at the top
// with 10 px between them. The object name is how the lists are found by name.
QWidget *sessionList(const char *name)
{
    auto *list = new QWidget;
    list->setObjectName(QString::fromUtf8(name));
    auto *stack = new QVBoxLayout(list);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    stack->addStretch(1);
    return list;
}

// Read again at each row update, so the relative times that statistics::When writes move on with
// every refresh even when the row itself is kept.
std::int64_t nowUnix()
{
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

// Creates the summary line and the three scrolled tabs, then resets the page. The chart host's
// layout must exist before ResetStatistics, which adds the first charts to it, and both session
// lists must exist before it, since it reconciles them.
void MainWindow::InitializeManagement()
{
    auto *grid = new QGridLayout(StatisticsPage);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setVerticalSpacing(18);
    StatisticsSummary = new QLabel(StatisticsPage);
    StatisticsSummary->setObjectName(QStringLiteral("StatisticsSummary"));
    StatisticsSummary->setWordWrap(true);
    grid->addWidget(StatisticsSummary, 0, 0);
    ManagementTabs = new QTabWidget(StatisticsPage);
    ManagementTabs->setObjectName(QStringLiteral("ManagementTabs"));
    LiveSessions = sessionList("LiveSessions");
    SessionHistory = sessionList("SessionHistory");
    StatisticsChartHost = new QWidget;
    StatisticsChartHost->setObjectName(QStringLiteral("StatisticsChartHost"));
    auto *host = new QVBoxLayout(StatisticsChartHost);
    host->setContentsMargins(0, 0, 0, 0);
    ManagementTabs->addTab(scrolling(LiveSessions, ManagementTabs), t("Sesje"));
    ManagementTabs->addTab(scrolling(SessionHistory, ManagementTabs), t("Historia"));
    ManagementTabs->addTab(scrolling(StatisticsChartHost, ManagementTabs), t("Statystyki"));
    grid->addWidget(ManagementTabs, 1, 0);
    // Only the tabs' row stretches, so the summary keeps its natural height and the tabs take the
    // rest of the page.
    grid->setRowStretch(1, 1);
    // The placeholder belongs to the live list and stays hidden until showStatistics offers it as
    // that list's only entry.
    m_noSessions = new QLabel(t("Brak połączeń"), LiveSessions);
    m_noSessions->hide();
    m_noSessions->setObjectName(QStringLiteral("NoSessionsText"));
    AppStyles::SetClasses(m_noSessions, {QStringLiteral("muted")});
    DirectoryRefreshButton->setText(t("Odśwież stan urządzeń"));
    ResetStatistics();

    connect(StatisticsNav, &QPushButton::clicked, this, [this] {
        // The page was selected by the navigation's own handler when the account may see it.
        if (m_page == "statistics")
            RunAsync([this] { return RefreshStatisticsAsync(); });
    });
    // The button does not check the page itself; RefreshStatisticsAsync returns at once while a
    // refresh runs or when the account may not see statistics.
    connect(StatisticsRefreshButton, &QPushButton::clicked, this,
        [this] { RunAsync([this] { return RefreshStatisticsAsync(); }); });
}

// An account change empties the page and starts its charts over.
void MainWindow::ResetStatistics()
{
    // The lists are given no rows before the kept rows are deleted; deleting a null QPointer's
    // data is a no-op, so rows already destroyed elsewhere are harmless here.
    Reconcile(LiveSessions, {});
    Reconcile(SessionHistory, {});
    for (auto &[key, row] : m_statisticsRows)
        delete row.data();
    m_statisticsRows.clear();
    m_statisticsSeen.clear();
    StatisticsSummary->clear();
    // The old charts go and new ones are built from an empty object, so the next account's charts
    // do not continue the previous account's series.
    delete m_statisticsCharts;
    m_statisticsCharts = StatisticsCharts::Build(Value::object(), StatisticsChartHost);
    StatisticsChartHost->layout()->addWidget(m_statisticsCharts);
}

// Refuses overlap through m_statisticsBusy, then asks for the global sessions when the account is
// a server administrator and for the account's own otherwise. The generation and admin flag are
// taken before the await, and the reply is shown only if the window still exists, the call
// succeeded, the account has not changed since and the result is an object.
QCoro::Task<Outcome<void>> MainWindow::RefreshStatisticsAsync()
{
    // A skipped refresh reports success, so a click that arrives during a running refresh shows
    // nothing.
    if (m_statisticsBusy || !statisticsAllowed())
        co_return Outcome<void> {};
    m_statisticsBusy = true;
    QPointer<MainWindow> self(this);
    const std::uint64_t generation = m_generation;
    // Taken before the await so the rows are keyed and their end buttons choose their command by
    // the same scope as the call that was actually sent.
    const bool global = m_serverAdmin;
    auto replyCall = m_bridge->CallAsync(global ? "global-sessions" : "sessions");
    auto reply = co_await std::move(replyCall);
    if (!self)
        co_return Outcome<void> {};
    // Cleared before any failure return, so a failed call never leaves later refreshes blocked.
    m_statisticsBusy = false;
    if (!reply)
        co_return Fail(reply.error());
    // A reply for the previous account is dropped without an error, since the page was already
    // reset for the new one.
    if (generation != m_generation)
        co_return Outcome<void> {};
    const Value result = ResultOf(*reply);
    if (!result.is_object())
        co_return Fail(Failure(FailureKind::InputOutput, "statistics reply without result"));
    showStatistics(result, global);
    co_return Outcome<void> {};
}

// Writes the summary and updates the charts from the whole result, then collects one row per
// session object, reusing the row of each key seen before. After both lists have their rows, every
// kept row whose key this refresh did not mark is deleted, and the marks are cleared for the next
// refresh.
void MainWindow::showStatistics(const Value &result, bool global)
{
    StatisticsSummary->setText(statistics::Summary(result));
    StatisticsCharts::Update(m_statisticsCharts, result);
    // A missing key or a value that is not an array becomes an empty array, so the loops below
    // simply run zero times.
    auto listOf = [&](const char *key) {
        auto it = result.find(key);
        return it != result.end() && it->is_array() ? *it : Value::array();
    };
    const Value sessions = listOf("sessions");
    std::vector<QWidget *> live;
    for (const Value &session : sessions) {
        if (session.is_object())
            live.push_back(RetainedStatisticsRow(session, true, global));
    }
    // The placeholder is chosen from the raw array being empty, not from the number of rows built.
    if (sessions.empty())
        live.push_back(m_noSessions);
    std::vector<QWidget *> history;
    for (const Value &session : listOf("history")) {
        if (!session.is_object())
            continue;
        auto ended = session.find("ended");
        // Only sessions whose "ended" is a positive number enter the history; a missing, zero or
        // non-numeric value skips the session.
        if (ended != session.end() && ended->is_number() && ended->get<double>() > 0)
            history.push_back(RetainedStatisticsRow(session, false, false));
    }
    // The lists get their rows before the pruning below, so a row about to be deleted is already
    // out of both lists.
    Reconcile(LiveSessions, live);
    Reconcile(SessionHistory, history);
    for (auto it = m_statisticsRows.begin(); it != m_statisticsRows.end();) {
        if (m_statisticsSeen.contains(it->first)) {
            ++it;
            continue;
        }
        // The QPointer is null when the row was destroyed elsewhere; deleteLater defers the
        // deletion to the event loop instead of deleting the widget at once.
        if (it->second)
            it->second->deleteLater();
        it = m_statisticsRows.erase(it);
    }
    m_statisticsSeen.clear();
}

// The key from statistics::RowKey decides identity: the same key on the next refresh gets the same
// widget back with only its three texts rewritten. Marking the key as seen is what keeps the row
// alive through showStatistics' pruning.
QWidget *MainWindow::RetainedStatisticsRow(const Value &session, bool live, bool global)
{
    const QString key = statistics::RowKey(session, live, global);
    m_statisticsSeen.insert(key);
    QPointer<QWidget> &row = m_statisticsRows[key];
    // Covers both a key not seen before, which operator[] just inserted as a null pointer, and a
    // row whose widget was destroyed meanwhile.
    if (!row)
        row = StatisticsRow(session, live, global);
    // The labels are found by the object names that StatisticsRow gives them and are used without
    // a null check, so those names must stay the same in both places.
    row->findChild<QLabel *>(QStringLiteral("SessionWho"))->setText(statistics::Who(session));
    row->findChild<QLabel *>(QStringLiteral("SessionTransfer"))
        ->setText(statistics::TransferText(session));
    row->findChild<QLabel *>(QStringLiteral("SessionWhen"))
        ->setText(statistics::When(session, nowUnix()));
    return row;
}

// Builds an empty card: names and times stacked in the stretching first column, the transfer text
// right-aligned in the second and, for live rows only, an end button in the third. The texts are
// left empty because RetainedStatisticsRow writes them after every build.
QWidget *MainWindow::StatisticsRow(const Value &session, bool live, bool global)
{
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("StatisticsRow"));
    AppStyles::SetClasses(card, {QStringLiteral("card")});
    auto *grid = new QGridLayout(card);
    grid->setContentsMargins(15, 15, 15, 15);
    grid->setHorizontalSpacing(16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(5);
    auto *who = new QLabel(card);
    who->setObjectName(QStringLiteral("SessionWho"));
    who->setWordWrap(true);
    QFont whoFont = who->font();
    whoFont.setWeight(QFont::DemiBold);
    who->setFont(whoFont);
    texts->addWidget(who);
    auto *when = new QLabel(card);
    when->setObjectName(QStringLiteral("SessionWhen"));
    QFont small = when->font();
    small.setPixelSize(12);
    when->setFont(small);
    AppStyles::SetClasses(when, {QStringLiteral("muted")});
    texts->addWidget(when);
    grid->addLayout(texts, 0, 0, Qt::AlignVCenter);
    auto *transfer = new NaturalWidthLabel(card);
    transfer->setObjectName(QStringLiteral("SessionTransfer"));
    transfer->setFont(small);
    transfer->setWordWrap(true);
    // The 190 px limit is also the cap in NaturalWidthLabel::sizeHint, so a long transfer text
    // wraps at 190 px instead of narrowing the first column.
    transfer->setMaximumWidth(190);
    transfer->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    AppStyles::SetClasses(transfer, {QStringLiteral("muted")});
    grid->addWidget(transfer, 0, 1, Qt::AlignVCenter);
    grid->setColumnStretch(0, 1);
    if (live) {
        // The client id and scope are captured once when the card is built; a card kept by key
        // keeps ending the client it was built for.
        const std::string client = base::json::TextOf(session, "client_id");
        // The button's coroutine holds only a guarded pointer, so a click after the window is gone
        // does nothing.
        QPointer<MainWindow> self(this);
        auto *end = Icons::Button(
            QStringLiteral("disconnect"), t("Rozłącz"),
            [self, client, global]() -> QCoro::Task<void> {
                if (self)
                    co_await self->EndStatisticsSessionAsync(client, global);
            },
            false, card);
        end->setObjectName(QStringLiteral("SessionEndButton"));
        grid->addWidget(end, 0, 2, Qt::AlignVCenter);
    }
    return card;
}

// Asks for confirmation, then sends the end command for the chosen scope and refreshes the page
// once it succeeds. The client is taken by value because the coroutine outlives the button's call.
QCoro::Task<void> MainWindow::EndStatisticsSessionAsync(std::string client, bool global)
{
    QPointer<MainWindow> self(this);
    auto askCall = Dialogs::ConfirmAsync(this, t("Zakończyć to połączenie?"));
    const bool yes = co_await std::move(askCall);
    // A cancelled confirmation or a window destroyed during the dialog ends here without sending
    // anything.
    if (!self || !yes)
        co_return;
    // Made before the await: g++ 12 mishandles a lambda temporary inside a co_await.
    std::function<QCoro::Task<Outcome<void>>()> end
        = [this, client, global]() -> QCoro::Task<Outcome<void>> {
        QPointer<MainWindow> self(this);
        auto endedCall = m_bridge->CallAsync(
            global ? "global-session-end" : "session-end", Value {{"value", client}});
        auto ended = co_await std::move(endedCall);
        if (!self)
            co_return Outcome<void> {};
        if (!ended)
            co_return Fail(ended.error());
        // The refresh's own outcome is returned, so a failed refresh after a successful end is
        // reported as well; a refresh skipped because one is running counts as success.
        auto refreshed = co_await RefreshStatisticsAsync();
        co_return refreshed;
    };
    // The whole end-and-refresh goes through RunAsync, like the other statistics calls started
    // from this page.
    auto run = RunAsync(std::move(end));
    co_await std::move(run);
}

} // namespace desktop
