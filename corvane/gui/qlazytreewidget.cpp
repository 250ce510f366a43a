#include "gui/qlazytreewidget.h"

#include "core/paths.h"

#include <QAbstractItemModel>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTreeWidgetItemIterator>

#include <vector>

namespace corvane {

namespace {

// A tick on an opened folder sets every child's state in turn, and the view
// would handle one change notice per child: seconds for a folder of 100,000.
// The notices are held back while the user's tick spreads; then the ticked
// item and the folders above it are announced and the view repaints once.
class TickDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override
    {
        const QVariant before = index.data(Qt::CheckStateRole);
        bool handled = false;
        {
            const QSignalBlocker quiet(model);
            handled = QStyledItemDelegate::editorEvent(event, model, option, index);
        }
        if (!handled || index.data(Qt::CheckStateRole) == before)
            return handled;
        for (QModelIndex changed = index; changed.isValid(); changed = changed.parent())
            emit model->dataChanged(changed, changed, {Qt::CheckStateRole});
        if (auto *view = qobject_cast<QAbstractItemView *>(parent()))
            view->viewport()->update();
        return true;
    }
};

} // namespace

QLazyTreeWidget::QLazyTreeWidget(QWidget *parent)
    : QTreeWidget(parent)
    , m_folder_icon(FOLDER_PATH())
{
    setColumnCount(1);
    setHeaderHidden(true);
    // Every row is one line (control characters in names are shown as
    // symbols), and with rows of one height the view finds a row's place
    // without measuring all rows above it.
    setUniformRowHeights(true);
    setItemDelegate(new TickDelegate(this));
    connect(this, &QTreeWidget::itemExpanded, this, &QLazyTreeWidget::_item_expanded);
}

QString QLazyTreeWidget::display_name(QByteArrayView name)
{
    QString text = QString::fromUtf8(name);
    for (QChar &c : text) {
        if (c.unicode() < 0x20)
            c = QChar(0x2400 + c.unicode());
        else if (c.unicode() == 0x7f)
            c = QChar(0x2421);
    }
    return text;
}

void QLazyTreeWidget::clear()
{
    QTreeWidget::clear();
    loaded_nodes.clear();
    placeholders.clear();
    m_items.clear();
    tree.reset();
}

void QLazyTreeWidget::initialize(SharedFileMap map, const QString &computer_name)
{
    clear();
    tree = map ? std::move(map) : std::make_shared<const FileMap>();
    auto *root = new QTreeWidgetItem;
    root->setText(0, computer_name);
    root->setWhatsThis(0, QStringLiteral("/"));
    root->setData(0, NODE_ROLE, FileMap::ROOT);
    root->setIcon(0, m_folder_icon);
    addTopLevelItem(root);
    m_items.insert(FileMap::ROOT, root);
    fill_children(root, FileMap::ROOT);
}

void QLazyTreeWidget::fill_children(QTreeWidgetItem *folder_item, FileMap::Node folder)
{
    loaded_nodes.insert(folder_item->whatsThis(0));
    folder_item->setFlags(folder_item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
    // The folder has no children yet, so this is its own state.
    const Qt::CheckState state
        = folder_item->checkState(0) == Qt::Checked ? Qt::Checked : Qt::Unchecked;

    const std::span<const FileMap::Node> children = tree->children(folder);
    std::vector<FileMap::Node> ordered(children.begin(), children.end());
    tree->sort_for_display(ordered);

    // Made apart from the view and inserted in one step: one insertion for the
    // view to handle, however many children.
    QList<QTreeWidgetItem *> items;
    items.reserve(qsizetype(ordered.size()));
    const Qt::ItemFlags leaf_flags
        = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
    for (const FileMap::Node child : ordered) {
        auto *item = new QTreeWidgetItem;
        item->setText(0, display_name(tree->name(child)));
        const QString path = tree->path_text(child);
        item->setWhatsThis(0, path);
        item->setData(0, NODE_ROLE, child);
        item->setFlags(leaf_flags);
        item->setCheckState(0, state);
        if (tree->is_filled(child)) {
            item->setIcon(0, m_folder_icon);
            auto *placeholder = new QTreeWidgetItem;
            placeholder->setText(0, QStringLiteral(".."));
            placeholder->setFlags(Qt::ItemIsEnabled);
            item->addChild(placeholder);
            placeholders.insert(path, placeholder);
        }
        items.append(item);
        m_items.insert(child, item);
    }
    folder_item->addChildren(items);
}

void QLazyTreeWidget::_item_expanded(QTreeWidgetItem *item)
{
    load(item);
}

void QLazyTreeWidget::load(QTreeWidgetItem *item)
{
    const QString path = item->whatsThis(0);
    if (!tree || loaded_nodes.contains(path))
        return;
    const QVariant node = item->data(0, NODE_ROLE);
    if (!node.isValid())
        return;
    if (QTreeWidgetItem *placeholder = placeholders.take(path)) {
        item->removeChild(placeholder);
        delete placeholder;
    }
    fill_children(item, node.value<FileMap::Node>());
}

QTreeWidgetItem *QLazyTreeWidget::existing_item(FileMap::Node node) const
{
    return m_items.value(node);
}

QTreeWidgetItem *QLazyTreeWidget::item_for(FileMap::Node node)
{
    if (!tree || node >= FileMap::Node(tree->node_count()))
        return nullptr;
    if (QTreeWidgetItem *item = existing_item(node))
        return item;
    // Up to the nearest folder that has an item, then down, loading each.
    std::vector<FileMap::Node> above;
    FileMap::Node folder = tree->parent(node);
    while (!existing_item(folder)) {
        above.push_back(folder);
        folder = tree->parent(folder);
    }
    load(existing_item(folder));
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
        QTreeWidgetItem *item = existing_item(*it);
        if (!item)
            return nullptr;
        load(item);
    }
    return existing_item(node);
}

Qt::CheckState QLazyTreeWidget::check_state_of(FileMap::Node node) const
{
    if (!tree || node >= FileMap::Node(tree->node_count()))
        return Qt::Unchecked;
    for (FileMap::Node at = node;; at = tree->parent(at)) {
        if (const QTreeWidgetItem *item = existing_item(at)) {
            const Qt::CheckState state = item->checkState(0);
            if (at == node)
                return state;
            // An unopened folder: its content takes its own state.
            return state == Qt::Checked ? Qt::Checked : Qt::Unchecked;
        }
        if (at == FileMap::ROOT)
            return Qt::Unchecked;
    }
}

void QLazyTreeWidget::set_check_state(FileMap::Node node, Qt::CheckState state)
{
    QTreeWidgetItem *item = item_for(node);
    if (!item || !(item->flags() & Qt::ItemIsUserCheckable))
        return;
    // As for a click (TickDelegate): one notice for the item and the folders
    // above it instead of one per item the tick reaches.
    {
        const QSignalBlocker quiet(model());
        item->setCheckState(0, state);
    }
    for (QModelIndex changed = indexFromItem(item); changed.isValid(); changed = changed.parent())
        emit model()->dataChanged(changed, changed, {Qt::CheckStateRole});
    viewport()->update();
}

void QLazyTreeWidget::expand_to(FileMap::Node node)
{
    QTreeWidgetItem *item = item_for(node);
    if (!item)
        return;
    for (QTreeWidgetItem *above = item->parent(); above; above = above->parent())
        expandItem(above);
    if (tree->is_filled(node))
        expandItem(item);
}

QStringList get_selected_nodes(QTreeWidget *tree)
{
    QStringList selected;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        QTreeWidgetItem *item = *it;
        const QVariant state = item->data(0, Qt::CheckStateRole);
        if (state.isValid() && state.toInt() == Qt::Checked)
            selected << item->whatsThis(0);
    }
    return selected;
}

} // namespace corvane
