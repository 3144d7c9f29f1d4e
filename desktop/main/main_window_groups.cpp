// Local computer groups on the computers page: the state of the current scope (server, account,
// workspace), changed in small transactions saved at once and rolled back when the save fails,
// the collapsible sections of the directory, and the menus that create, rename, delete and
// un-nest groups and move a computer into one.

#include "desktop/main/main_window.h"

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/event_hook.h"
#include "desktop/look/icons.h"
#include "desktop/look/themed_style.h"
#include "desktop/main/computer_group_store.h"
#include "desktop/main/computers_directory.h"
#include "desktop/main/flow_layout.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/ui_text.h"

#include <QCollator>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace desktop {

namespace {

using base::json::TextOf;
using base::json::Value;

// Compares names case-insensitively through QString, so "Biuro" and "BIURO" count as one name.
// Both the create and the rename checks for uniqueness use it.
bool sameName(const std::string &a, const std::string &b)
{
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

} // namespace

// Builds the store for local groups and wires the add-group controls. m_groupState starts empty
// and is filled by the first EnsureComputerGroups call, which loads the current scope.
void MainWindow::InitializeComputerGroups()
{
    m_groupStore = std::make_unique<ComputerGroupStore>(
        ComputerGroupStore::Options {{}, !m_options.normalStartup, nullptr});
    m_groupState = std::make_unique<ComputerGroupState>();
    AddGroupButton->setText(t("Nowa grupa"));
    AddGroupButton->setIcon(Icons::Icon(QStringLiteral("folder-plus"), false));
    connect(AddGroupButton, &QPushButton::clicked, this, [this] { AddGroupClick(); });
    // Every action of the directory menu except the refresh one opens the same new-group dialog.
    // When the button has no menu, only AddGroupButton does.
    if (QMenu *menu = DirectoryMenuButton->menu()) {
        for (QAction *action : menu->actions()) {
            if (action != DirectoryRefreshButton)
                connect(action, &QAction::triggered, this, [this] { AddGroupClick(); });
        }
    }
}

// The scope key joins server, account and workspace. While it stays the same the loaded state is
// kept and nothing is reloaded, which is why every group operation can call this first.
bool MainWindow::EnsureComputerGroups()
{
    const std::string scope = ComputerGroupStore::ScopeFor(QString::fromStdString(m_options.server),
        QString::fromStdString(m_accountId), QString::fromStdString(m_workspaceId))
                                  .toStdString();
    if (m_groupScope && *m_groupScope == scope)
        return true;
    // A new scope: any drag in progress and the directory's presentation belong to the old groups,
    // so both are dropped before the state is replaced.
    CancelComputerDrag();
    ResetDirectoryPresentation();
    m_groupScope = scope;
    m_groupsUnreadable = false;
    auto loaded = m_groupStore->Load(scope);
    if (loaded) {
        *m_groupState = std::move(*loaded);
        return true;
    }
    *m_groupState = ComputerGroupState();
    // On a failed load the window keeps an empty state tagged with the scope and marks it
    // unreadable. ChangeComputerGroups then refuses every change, so nothing is saved over the
    // stored groups. Every path returns true.
    m_groupState->Scope = scope;
    m_groupsUnreadable = true;
    ShowNotice(t("Nie można odczytać zapisanych grup komputerów."));
    return true;
}

const ComputerGroupState &MainWindow::GroupState() const
{
    return *m_groupState;
}

// Runs one change as a transaction. The state is serialized, the change edits m_groupState in
// place, and the result is saved at once. If the save fails, the snapshot is parsed back into the
// state so the window shows what is stored. Both paths re-render the contacts, and the return
// value tells whether the change was saved.
bool MainWindow::ChangeComputerGroups(const std::function<void(ComputerGroupState &)> &change)
{
    EnsureComputerGroups();
    if (m_groupsUnreadable) {
        ShowNotice(t("Nie można odczytać zapisanych grup komputerów."));
        return false;
    }
    const std::string snapshot = ComputerGroupStore::Serialize(*m_groupState);
    change(*m_groupState);
    if (auto saved = m_groupStore->Save(*m_groupState); !saved) {
        if (auto back = ComputerGroupStore::Parse(snapshot))
            *m_groupState = std::move(*back);
        RenderContacts();
        ShowNotice(t("Nie można zapisać grup komputerów."));
        return false;
    }
    RenderContacts();
    return true;
}

// Linear search that skips null entries. A missing list or an unknown id gives null.
const ComputerGroup *MainWindow::groupById(const std::string &id) const
{
    if (!m_groupState->Groups)
        return nullptr;
    for (const auto &group : *m_groupState->Groups) {
        if (group && group->Id == id)
            return &*group;
    }
    return nullptr;
}

// Walks up the parents and prepends each name, so a group "Biuro" under "Dom" gives "Dom / Biuro".
// A parent id that no longer resolves ends the walk, leaving the path from that point down.
QString MainWindow::GroupPath(const ComputerGroup &group) const
{
    QStringList names {QString::fromStdString(group.Name.value_or(std::string()))};
    const ComputerGroup *at = &group;
    // The tree is valid (at most 8 levels); the bound only guards a state being changed.
    for (int depth = 0;
         depth < ComputerGroupStore::kMaxDepth && at->ParentId && !at->ParentId->empty(); ++depth) {
        at = groupById(*at->ParentId);
        if (!at)
            break;
        names.prepend(QString::fromStdString(at->Name.value_or(std::string())));
    }
    return names.join(QStringLiteral(" / "));
}

// Collects every non-null group and sorts by full path, case-insensitively, so a parent such as
// "Dom" sorts before its own "Dom / Biuro". Paths are rebuilt on each comparison, and the stable
// sort keeps stored order for equal paths.
std::vector<const ComputerGroup *> MainWindow::groupsByPath() const
{
    std::vector<const ComputerGroup *> out;
    if (m_groupState->Groups) {
        for (const auto &group : *m_groupState->Groups) {
            if (group)
                out.push_back(&*group);
        }
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(out.begin(), out.end(), [&](const ComputerGroup *a, const ComputerGroup *b) {
        return collator.compare(GroupPath(*a), GroupPath(*b)) < 0;
    });
    return out;
}

// Only top-level groups are made here: a non-empty parentId returns false with no notice. The
// trimmed name must pass ValidName and differ, ignoring case, from every group's name anywhere in
// the tree.
bool MainWindow::CreateComputerGroup(QString name, const std::string &parentId)
{
    if (!parentId.empty())
        return false;
    EnsureComputerGroups();
    const std::string trimmed = name.trimmed().toStdString();
    bool taken = false;
    for (const ComputerGroup *group : groupsByPath())
        taken = taken || sameName(group->Name.value_or(std::string()), trimmed);
    if (!ComputerGroupStore::ValidName(trimmed) || taken) {
        ShowNotice(t("Podaj unikalną nazwę grupy (1–80 znaków)."));
        return false;
    }
    // A missing list, or one already at kMaxGroups, fails without a notice.
    if (!m_groupState->Groups || m_groupState->Groups->size() >= ComputerGroupStore::kMaxGroups)
        return false;
    ComputerGroup group;
    group.Name = trimmed;
    group.ParentId = parentId;
    // The tree is checked on a copy first, so a group that ValidTree rejects is never saved. Only
    // then is the same group appended inside the transaction.
    auto groups = *m_groupState->Groups;
    groups.push_back(group);
    if (!ComputerGroupStore::ValidTree(groups))
        return false;
    return ChangeComputerGroups([&](ComputerGroupState &state) { state.Groups->push_back(group); });
}

// The add button's handler: the dialog for a new top-level group.
QCoro::Task<void> MainWindow::AddGroupClick()
{
    auto add = AddComputerGroup(std::string());
    co_await std::move(add);
}

// The scope is captured before the dialog opens. If the window is destroyed, the dialog is
// cancelled, or the scope changed meanwhile (another account or workspace), the answer is dropped,
// so a group never lands in a scope other than the one it was asked for.
QCoro::Task<void> MainWindow::AddComputerGroup(std::string parentId)
{
    EnsureComputerGroups();
    const std::optional<std::string> scope = m_groupScope;
    QPointer<MainWindow> self(this);
    auto ask = Dialogs::InputAsync(this, t("Nowa grupa"), QString());
    const std::optional<QString> name = co_await std::move(ask);
    if (!self || !name || m_groupScope != scope)
        co_return;
    CreateComputerGroup(*name, parentId);
}

QCoro::Task<void> MainWindow::RenameComputerGroup(std::string id)
{
    EnsureComputerGroups();
    const ComputerGroup *group = groupById(id);
    if (!group)
        co_return;
    const std::optional<std::string> scope = m_groupScope;
    QPointer<MainWindow> self(this);
    auto ask = Dialogs::InputAsync(
        this, t("Zmień nazwę grupy"), QString::fromStdString(group->Name.value_or(std::string())));
    const std::optional<QString> answer = co_await std::move(ask);
    // The group is looked up again after the dialog, since it may have been deleted while the
    // dialog was open.
    if (!self || !answer || m_groupScope != scope || !groupById(id))
        co_return;
    const std::string name = answer->trimmed().toStdString();
    bool taken = false;
    // The group's own name is left out of the check, so changing only its case, "biuro" to
    // "Biuro", is accepted.
    for (const ComputerGroup *other : groupsByPath())
        taken = taken || (other->Id != id && sameName(other->Name.value_or(std::string()), name));
    if (!ComputerGroupStore::ValidName(name) || taken) {
        ShowNotice(t("Podaj unikalną nazwę grupy (1–80 znaków)."));
        co_return;
    }
    ChangeComputerGroups([&](ComputerGroupState &state) {
        for (auto &g : *state.Groups) {
            if (g && g->Id == id)
                g->Name = name;
        }
    });
}

// The question quotes the group's name and says its computers stay listed. A "no", a destroyed
// window or a changed scope ends it without a change.
QCoro::Task<void> MainWindow::DeleteComputerGroup(std::string id)
{
    EnsureComputerGroups();
    const ComputerGroup *group = groupById(id);
    if (!group)
        co_return;
    const std::optional<std::string> scope = m_groupScope;
    const QString question = t("Usunąć grupę?") + QString::fromUtf8(" „")
        + QString::fromStdString(group->Name.value_or(std::string())) + QString::fromUtf8("”. ")
        + t("Komputery pozostaną na liście.");
    QPointer<MainWindow> self(this);
    auto ask = Dialogs::ConfirmAsync(this, question);
    const bool yes = co_await std::move(ask);
    if (!self || !yes || m_groupScope != scope)
        co_return;
    RemoveComputerGroup(id);
}

// Deletes one group and moves its contents up to its parent. Deleting "Biuro" under "Dom" moves
// its subgroups and computers into "Dom". Deleting a top-level group makes its subgroups top-level
// and removes its computers' entries, which shows them under "Bez grupy".
void MainWindow::RemoveComputerGroup(const std::string &id)
{
    EnsureComputerGroups();
    const ComputerGroup *group = groupById(id);
    if (!group)
        return;
    // The parent id is copied out before the change, because group points into the list the change
    // then erases from.
    const std::string parent = group->ParentId.value_or(std::string());
    ChangeComputerGroups([&](ComputerGroupState &state) {
        auto &groups = *state.Groups;
        groups.erase(std::remove_if(groups.begin(), groups.end(),
                         [&](const auto &g) { return g && g->Id == id; }),
            groups.end());
        for (auto &g : groups) {
            if (g && g->ParentId == id)
                g->ParentId = parent;
        }
        // Device ids are collected first and rewritten afterwards, so the map is never changed
        // while it is being iterated.
        std::vector<std::string> moved;
        for (const auto &[device, in] : *state.Devices) {
            if (in == id)
                moved.push_back(device);
        }
        for (const std::string &device : moved) {
            if (parent.empty())
                state.Devices->Remove(device);
            else
                state.Devices->Set(device, parent);
        }
    });
}

// Re-parents a group; an empty parentId makes it top-level. The edit is tried on a copy, and a
// move that ValidTree rejects returns false before anything is saved.
bool MainWindow::MoveComputerGroup(const std::string &id, const std::string &parentId)
{
    EnsureComputerGroups();
    if (!groupById(id) || !m_groupState->Groups)
        return false;
    auto groups = *m_groupState->Groups;
    for (auto &g : groups) {
        if (g && g->Id == id)
            g->ParentId = parentId;
    }
    if (!ComputerGroupStore::ValidTree(groups))
        return false;
    return ChangeComputerGroups([&](ComputerGroupState &state) {
        for (auto &g : *state.Groups) {
            if (g && g->Id == id)
                g->ParentId = parentId;
        }
    });
}

// Only a device present in the loaded contacts can be placed, and only into an existing group. An
// empty groupId removes the device's entry, which is how a computer becomes ungrouped.
bool MainWindow::MoveComputerToGroup(const std::string &deviceId, const std::string &groupId)
{
    EnsureComputerGroups();
    const bool saved = m_contacts.is_array()
        && std::any_of(m_contacts.begin(), m_contacts.end(),
            [&](const Value &c) { return c.is_object() && TextOf(c, "id") == deviceId; });
    if (!saved || (!groupId.empty() && !groupById(groupId)))
        return false;
    return ChangeComputerGroups([&](ComputerGroupState &state) {
        if (groupId.empty())
            state.Devices->Remove(deviceId);
        else
            state.Devices->Set(deviceId, groupId);
    });
}

// Builds a submenu owned by parent: "Bez grupy" first, then every group by full path. Each action
// captures the device and group ids by value, so it still works after this function returns.
QMenu *MainWindow::GroupMoveMenu(const std::string &deviceId, QWidget *parent)
{
    EnsureComputerGroups();
    auto *menu = new QMenu(t("Przenieś do grupy"), parent);
    menu->setObjectName(QStringLiteral("GroupMoveMenu"));
    menu->setIcon(Icons::Icon(QStringLiteral("folder"), false));
    auto entry = [&](const QString &header, const std::string &groupId) {
        QAction *action = menu->addAction(header);
        connect(action, &QAction::triggered, this,
            [this, deviceId, groupId] { MoveComputerToGroup(deviceId, groupId); });
    };
    entry(t("Bez grupy"), std::string());
    for (const ComputerGroup *group : groupsByPath())
        entry(GroupPath(*group), group->Id);
    return menu;
}

// Two states, drop target or not. The early return skips work when the state is unchanged and a
// sheet is already set. The first call registers the generator with SetThemedStyleSheet; later
// calls apply its output directly. A highlighted header gets a 2 px border in the highlight
// colour, otherwise 1 px.
void MainWindow::styleGroupHeader(QWidget *header, bool target)
{
    if (header->property("dropTarget").toBool() == target && !header->styleSheet().isEmpty())
        return;
    const bool first = header->styleSheet().isEmpty();
    header->setProperty("dropTarget", target);
    // The sheet reads the header's state each time, so a theme switch keeps a highlight.
    auto sheet = [header] {
        const bool highlighted = header->property("dropTarget").toBool();
        return QStringLiteral("QFrame#ComputerGroupDropTarget { background: %1; "
                              "border: %2px solid %3; border-radius: 9px; }")
            .arg(ThemeColorName("#FFFFFF"))
            .arg(highlighted ? 2 : 1)
            .arg(ThemeColorName(highlighted ? "#0076C8" : "#CFDCE7"));
    };
    if (first)
        SetThemedStyleSheet(header, std::move(sheet));
    else
        header->setStyleSheet(sheet());
}

// Builds a computer's group field: a label and a combo whose item i stands for (*ids)[i], with
// item 0, "Bez grupy", standing for the empty id. The selection is the device's stored group, or
// fallbackGroupId when it has none. An id missing from the list selects item 0. ids is shared with
// the returned getter, so it outlives this call.
MainWindow::GroupPicker MainWindow::ComputerGroupPicker(
    const std::string &deviceId, const std::string &fallbackGroupId)
{
    EnsureComputerGroups();
    const std::optional<std::string> *in = m_groupState->Devices->Find(deviceId);
    const std::string current = in && *in ? **in : fallbackGroupId;
    auto ids = std::make_shared<std::vector<std::string>>(1, std::string());
    auto *panel = new QWidget;
    panel->setObjectName(QStringLiteral("ComputerGroupPickerPanel"));
    auto *stack = new QVBoxLayout(panel);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    stack->addWidget(new QLabel(t("Grupa"), panel));
    auto *combo = new QComboBox(panel);
    combo->setObjectName(QStringLiteral("ComputerGroupPicker"));
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    combo->addItem(t("Bez grupy"));
    for (const ComputerGroup *group : groupsByPath()) {
        ids->push_back(group->Id);
        combo->addItem(GroupPath(*group));
    }
    const auto at = std::find(ids->begin(), ids->end(), current);
    combo->setCurrentIndex(at == ids->end() ? 0 : int(at - ids->begin()));
    stack->addWidget(combo);
    QPointer<QComboBox> chosen(combo);
    return {panel, [chosen, ids]() {
                // If the combo is gone the getter reads index 0, the empty id. The clamp turns -1
                // (no current item) into 0 and any index past the end into the last id.
                const int index = chosen ? chosen->currentIndex() : 0;
                return (*ids)[std::size_t(std::clamp(index, 0, int(ids->size()) - 1))];
            }};
}

// A section's header: its toggle, its title and, for a group, the menu that renames, deletes
// and un-nests it.
QFrame *MainWindow::groupHeader(const std::string &id, TreeNode &node, QWidget *parent)
{
    // The header is built once per section, since TreeSection caches the node. Its tag holds the
    // group id, which is empty for the ungrouped section.
    node.Header = new QFrame(parent);
    node.Header->setObjectName(QStringLiteral("ComputerGroupDropTarget"));
    node.Header->setProperty("tag", QString::fromStdString(id));
    styleGroupHeader(node.Header, false);
    // A release on the header toggles its section, unless a control of it or a drag took it.
    node.Header->installEventFilter(
        new EventHook(node.Header, [this, header = node.Header, id](QObject *, QEvent *event) {
            if (event->type() != QEvent::MouseButtonRelease || m_swallowClick)
                return false;
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() != Qt::LeftButton
                || InteractiveContactSource(header->childAt(mouse->position().toPoint()), header))
                return false;
            // Returning true consumes the release after toggling, so it goes no further.
            toggleSection(id);
            return true;
        }));
    auto *header = new QHBoxLayout(node.Header);
    header->setContentsMargins(8, 5, 8, 5);
    header->setSpacing(7);
    // The chevron toggles the section just as a click on the header does; showToggle changes its
    // icon.
    node.Toggle = Icons::Button(
        QStringLiteral("chevron-down"), t("Zwiń grupę"),
        [this, id]() -> QCoro::Task<void> {
            toggleSection(id);
            co_return;
        },
        false, node.Header);
    node.Toggle->setObjectName(QStringLiteral("ToggleComputerGroup"));
    node.Toggle->setProperty("tag", QString::fromStdString(id));
    header->addWidget(node.Toggle);
    header->addWidget(Icons::MakeGlyph(QStringLiteral("folder"), false, 20, node.Header));
    node.Title = new QLabel(node.Header);
    node.Title->setObjectName(QStringLiteral("ComputerGroupTitle"));
    node.Title->setTextFormat(Qt::PlainText);
    QFont bold = node.Title->font();
    bold.setWeight(QFont::DemiBold);
    node.Title->setFont(bold);
    header->addWidget(node.Title, 1);
    // The "more" button is for groups only: it is hidden for the empty id, the ungrouped section.
    auto *more = new QPushButton(QString(QChar(0x22EF)), node.Header);
    more->setObjectName(QStringLiteral("GroupMoreButton"));
    AppStyles::SetClasses(more, {QStringLiteral("roundMore")});
    more->setFixedWidth(32);
    more->setVisible(!id.empty());
    // The menu is built on each click from the group as it is then; a group already gone opens no
    // menu. WA_DeleteOnClose frees each menu once closed. "Move to the top level" is enabled only
    // for a nested group.
    connect(more, &QPushButton::clicked, this, [this, more, id] {
        const ComputerGroup *group = groupById(id);
        if (!group)
            return;
        auto *menu = new QMenu(more);
        menu->setObjectName(QStringLiteral("GroupMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        connect(menu->addAction(t("Zmień nazwę grupy")), &QAction::triggered, this,
            [this, id] { RenameComputerGroup(id); });
        connect(menu->addAction(t("Usuń grupę")), &QAction::triggered, this,
            [this, id] { DeleteComputerGroup(id); });
        QAction *top = menu->addAction(t("Przenieś na główny poziom"));
        top->setEnabled(!group->ParentId.value_or(std::string()).empty());
        connect(
            top, &QAction::triggered, this, [this, id] { MoveComputerGroup(id, std::string()); });
        menu->popup(more->mapToGlobal(QPoint(0, more->height())));
    });
    header->addWidget(more);
    return node.Header;
}

// Returns the cached node of a section, creating it on first use. Nodes live in m_treeNodes, keyed
// by group id (empty for ungrouped), until RenderComputerGroups or ForgetTreeNodes removes them.
MainWindow::TreeNode &MainWindow::TreeSection(const std::string &id)
{
    if (auto it = m_treeNodes.find(id); it != m_treeNodes.end())
        return *it->second;
    auto node = std::make_unique<TreeNode>();
    node->Section = new QWidget(m_directoryShelf);
    node->Section->setObjectName(QStringLiteral("ComputerGroupSection"));
    node->Section->setProperty("tag", QString::fromStdString(id));
    auto *section = new QVBoxLayout(node->Section);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(6);
    node->Header = groupHeader(id, *node, node->Section);
    section->addWidget(node->Header);

    // The guide draws a left border beside the content, indented 17 px under the header.
    auto *guide = new QFrame(node->Section);
    guide->setObjectName(QStringLiteral("ComputerGroupGuide"));
    SetThemedStyleSheet(guide, [] {
        return QStringLiteral(
            "QFrame#ComputerGroupGuide { border: 0px; border-left: 1px solid %1; }")
            .arg(ThemeColorName("#CFDCE7"));
    });
    auto *guideBox = new QVBoxLayout(guide);
    guideBox->setContentsMargins(0, 0, 0, 0);
    node->Content = new QWidget(guide);
    node->Content->setObjectName(QStringLiteral("ComputerGroupContent"));
    auto *content = new QVBoxLayout(node->Content);
    content->setContentsMargins(14, 8, 0, 8);
    content->setSpacing(10);
    guideBox->addWidget(node->Content);
    auto *indent = new QHBoxLayout;
    indent->setContentsMargins(17, 0, 0, 0);
    indent->addWidget(guide);
    section->addLayout(indent);
    // Rows and Empty are children of the shelf, not of the section. Reconcile places them into
    // Content when needed, so they are deleted separately from Section.
    node->Rows = new QWidget(m_directoryShelf);
    node->Rows->setObjectName(QStringLiteral("ComputerGroupRows"));
    // The tiles preference is read only when the node is created; an existing node keeps the
    // layout it was made with.
    if (DesktopPreferences::Current().Tiles) {
        new FlowLayout(node->Rows, 12);
    } else {
        auto *rows = new QVBoxLayout(node->Rows);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(10);
    }
    node->Empty = new QLabel(t("Przeciągnij tutaj komputer."), m_directoryShelf);
    node->Empty->setObjectName(QStringLiteral("ComputerGroupEmpty"));
    AppStyles::SetClasses(node->Empty, {QStringLiteral("muted")});
    QFont small = node->Empty->font();
    small.setPixelSize(11);
    node->Empty->setFont(small);
    node->Empty->setContentsMargins(8, 8, 8, 8);
    auto &stored = m_treeNodes[id];
    stored = std::move(node);
    return *stored;
}

// A known group flips its own Collapsed; any other id, including the empty one, flips
// UngroupedCollapsed. Either way the change is saved, and ChangeComputerGroups re-renders.
void MainWindow::toggleSection(const std::string &id)
{
    if (groupById(id)) {
        ChangeComputerGroups([&](ComputerGroupState &state) {
            for (auto &g : *state.Groups) {
                if (g && g->Id == id)
                    g->Collapsed = !g->Collapsed;
            }
        });
    } else {
        ChangeComputerGroups([](ComputerGroupState &state) {
            state.UngroupedCollapsed = !state.UngroupedCollapsed;
        });
    }
}

// ToggleShows caches the shown state, so the icon is set only on a change: chevron-right when
// collapsed, chevron-down when open.
void MainWindow::showToggle(TreeNode &node, bool collapsed)
{
    if (node.ToggleShows == collapsed)
        return;
    node.ToggleShows = collapsed;
    node.Toggle->setIcon(Icons::Icon(
        collapsed ? QStringLiteral("chevron-right") : QStringLiteral("chevron-down"), false));
}

// An empty parent gives the top-level groups, those with no ParentId or an empty one. They are
// sorted by their own name, case-insensitively, with ties kept in stored order.
std::vector<const ComputerGroup *> MainWindow::childGroups(const std::string &parent) const
{
    std::vector<const ComputerGroup *> out;
    if (m_groupState->Groups) {
        for (const auto &group : *m_groupState->Groups) {
            if (group && group->ParentId.value_or(std::string()) == parent)
                out.push_back(&*group);
        }
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(out.begin(), out.end(), [&](const ComputerGroup *a, const ComputerGroup *b) {
        return collator.compare(QString::fromStdString(a->Name.value_or(std::string())),
                   QString::fromStdString(b->Name.value_or(std::string())))
            < 0;
    });
    return out;
}

// Builds one group's section and, recursively, its subgroups. Rows are the contacts whose stored
// group equals id. The title counts only these direct computers, e.g. "Dom · 2" even when a
// subgroup holds more. Its header is recorded as a drop target.
QWidget *MainWindow::buildSection(const std::string &id, const std::vector<Value> &contacts)
{
    const ComputerGroup *group = groupById(id);
    TreeNode &node = TreeSection(id);
    std::vector<QWidget *> rows;
    for (const Value &contact : contacts) {
        const std::optional<std::string> *in = m_groupState->Devices->Find(TextOf(contact, "id"));
        if (in && *in == id)
            rows.push_back(RetainedContact(contact));
    }
    node.Title->setText(
        (group ? QString::fromStdString(group->Name.value_or(std::string())) : t("Bez grupy"))
        + QStringLiteral(" · ") + QString::number(rows.size()));
    node.Toggle->setVisible(group != nullptr);
    // A collapsed section hides Content, with its rows and subgroups, and keeps its header.
    const bool collapsed = group && group->Collapsed;
    node.Content->setVisible(!collapsed);
    showToggle(node, collapsed);
    m_dropTargets.emplace_back(node.Header, id);
    Reconcile(node.Rows, rows);
    // Content order: the section's own rows, then its child sections. The "drag a computer here"
    // label appears only when neither exists.
    std::vector<QWidget *> children;
    if (!rows.empty())
        children.push_back(node.Rows);
    for (const ComputerGroup *child : childGroups(id))
        children.push_back(buildSection(child->Id, contacts));
    if (children.empty())
        children.push_back(node.Empty);
    Reconcile(node.Content, children);
    return node.Section;
}

// Renders the whole tree into ComputerList: top-level groups in name order, then the ungrouped
// section last. m_dropTargets is rebuilt from scratch by this pass.
void MainWindow::RenderComputerGroups(const std::vector<Value> &contacts)
{
    m_dropTargets.clear();
    std::vector<QWidget *> sections;
    for (const ComputerGroup *group : childGroups(std::string()))
        sections.push_back(buildSection(group->Id, contacts));

    TreeNode &ungrouped = TreeSection(std::string());
    std::vector<QWidget *> rows;
    // Ungrouped means the contact has no entry in the device map at all.
    for (const Value &contact : contacts) {
        if (!m_groupState->Devices->Find(TextOf(contact, "id")))
            rows.push_back(RetainedContact(contact));
    }
    ungrouped.Title->setText(t("Bez grupy") + QStringLiteral(" · ") + QString::number(rows.size()));
    ungrouped.Toggle->setVisible(true);
    ungrouped.Content->setVisible(!m_groupState->UngroupedCollapsed);
    showToggle(ungrouped, m_groupState->UngroupedCollapsed);
    m_dropTargets.emplace_back(ungrouped.Header, std::string());
    Reconcile(ungrouped.Rows, rows);
    Reconcile(ungrouped.Content,
        rows.empty() ? std::vector<QWidget *> {ungrouped.Empty}
                     : std::vector<QWidget *> {ungrouped.Rows});
    sections.push_back(ungrouped.Section);
    Reconcile(ComputerList, sections);

    // Nodes of deleted groups are freed after the render. The ungrouped node, with the empty id,
    // is always kept. Rows and Empty are deleted on their own because they are not children of
    // Section.
    for (auto it = m_treeNodes.begin(); it != m_treeNodes.end();) {
        if (!it->first.empty() && !groupById(it->first)) {
            it->second->Section->deleteLater();
            it->second->Rows->deleteLater();
            it->second->Empty->deleteLater();
            it = m_treeNodes.erase(it);
        } else {
            ++it;
        }
    }
}

// Drops every section. Each widget is taken out of its holder's layout and hidden at once, then
// deleted later, so nothing stale stays on screen until deletion. The next render builds new
// nodes.
void MainWindow::ForgetTreeNodes()
{
    for (auto &[id, node] : m_treeNodes) {
        for (QWidget *part : {node->Section, node->Rows, static_cast<QWidget *>(node->Empty)}) {
            if (QWidget *holder = part->parentWidget(); holder && holder->layout())
                holder->layout()->removeWidget(part);
            part->hide();
            part->deleteLater();
        }
    }
    m_treeNodes.clear();
    m_dropTargets.clear();
}

} // namespace desktop
