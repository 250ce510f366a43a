#pragma once
// The check-box tree of a snapshot's files. A folder's items are made only
// when the folder is first opened, so showing a snapshot of millions of files
// costs the root's children; an unopened filled folder carries one ".."
// placeholder to make it openable. Check states follow Qt's automatic
// tri-state rules: an opened folder shows what its children show.

#include "core/filemapcache.h"

#include <QHash>
#include <QIcon>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTreeWidget>

namespace corvane {

class QLazyTreeWidget : public QTreeWidget
{
    Q_OBJECT
public:
    // The role under which an item keeps its node of the map.
    static constexpr int NODE_ROLE = Qt::UserRole + 1;

    explicit QLazyTreeWidget(QWidget *parent = nullptr);

    SharedFileMap tree;
    QSet<QString> loaded_nodes;
    QHash<QString, QTreeWidgetItem *> placeholders;

    // Replaces the whole content: a root item named after the computer, with
    // the snapshot's top-level paths below it.
    void initialize(SharedFileMap map, const QString &computer_name);
    // Removes every item and forgets the map.
    void clear();

    // The text an item shows for a name: control characters (a line break
    // inside a file name, say) as their visible symbols, the rest as it is.
    static QString display_name(QByteArrayView name);

    // Items by node, for what finds nodes elsewhere (the search):
    // The item of a node if it exists now.
    QTreeWidgetItem *existing_item(FileMap::Node node) const;
    // The item of a node, made when it does not exist yet together with the
    // items of the folders above it, as opening them would; none is opened
    // on the screen.
    QTreeWidgetItem *item_for(FileMap::Node node);
    // A node's tick: its item's state, or, while its item is not made, the
    // state of the unopened folder above it, which its content will take.
    Qt::CheckState check_state_of(FileMap::Node node) const;
    // Ticks or unticks a node as a click on its check box would: a folder's
    // content follows, the folders above show the result.
    void set_check_state(FileMap::Node node, Qt::CheckState state);
    // Opens the folders down to `node`, and the node itself when it is a
    // filled folder.
    void expand_to(FileMap::Node node);

private slots:
    void _item_expanded(QTreeWidgetItem *item);

private:
    void fill_children(QTreeWidgetItem *folder_item, FileMap::Node folder);
    // Makes a filled folder's items if they are not there yet.
    void load(QTreeWidgetItem *folder_item);
    QIcon m_folder_icon;
    QHash<FileMap::Node, QTreeWidgetItem *> m_items;
};

// The stored paths of every ticked item, each item before its children and
// children in display order. Empty when nothing is ticked.
QStringList get_selected_nodes(QTreeWidget *tree);

} // namespace corvane
