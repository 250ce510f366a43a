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

private slots:
    void _item_expanded(QTreeWidgetItem *item);

private:
    void fill_children(QTreeWidgetItem *folder_item, FileMap::Node folder);
    QIcon m_folder_icon;
};

// The stored paths of every ticked item, each item before its children and
// children in display order. Empty when nothing is ticked.
QStringList get_selected_nodes(QTreeWidget *tree);

} // namespace corvane
