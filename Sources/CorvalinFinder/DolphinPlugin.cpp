// SPDX-License-Identifier: GPL-3.0-or-later
// The Dolphin (KDE) adapter: a KIO file-item-action plugin that shows CorvalinFinderSync's menu
// for selected local files and performs the chosen entry.
//
// Dolphin makes one plugin object per window and calls actions() each time a context menu opens.
// The actions it gets are not owned by its menu, so each call deletes the previous call's
// actions and submenus (the menu they belonged to has closed by then). Qt has real separators and
// "&" as its mnemonic character. KDE's accelerator manager would also give every entry without an
// "&" one of its own choosing, the disabled header included ("3 PNG pictures" with the "3"
// underlined), so our submenu is kept out of its hands and shows its labels as they are. The top
// entry has the application's icon. Qt's event loop on Debian iterates the GLib main context, so the
// dispatcher's GLib timers and bus listeners run inside Dolphin unchanged. A plugin built against
// KF5 is loaded only by a KF5 Dolphin (kf5/kfileitemaction), a KF6 build only by a KF6 one.
#include <KAbstractFileItemActionPlugin>
#include <KAcceleratorManager>
#include <KFileItem>
#include <KFileItemListProperties>
#include <KPluginFactory>
#include <QAction>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QWidget>
#include <memory>
#include <vector>

#include "CorvalinFinder/HostMenu.h"
#include "CorvalinText/Translation.h"

namespace {

using namespace CorvalinFinder;

// Makes the QActions for one menu, every one of them owned by batch.
struct QtItems {
  using Item = QAction*;
  QObject* batch;
  QWidget* parentWidget;

  QAction* make(const HostEntry& entry) const {
    auto* action = new QAction(QString::fromStdString(entry.label), batch);
    action->setSeparator(entry.separator);
    action->setEnabled(entry.sensitive);
    if (!entry.icon.empty()) action->setIcon(QIcon::fromTheme(QString::fromStdString(entry.icon)));
    if (entry.choice) {
      QObject::connect(action, &QAction::triggered, batch,
                       [choice = entry.choice] { choice->choose(); });
    }
    return action;
  }

  void attach(QAction* parent, const std::vector<QAction*>& children) const {
    auto* menu = new QMenu(parentWidget);
    KAcceleratorManager::setNoAccel(menu);
    QObject::connect(batch, &QObject::destroyed, menu, &QObject::deleteLater);
    for (QAction* child : children) menu->addAction(child);
    parent->setMenu(menu);
  }
};

std::vector<SelectedItem> selectedItems(const KFileItemList& files) {
  std::vector<SelectedItem> items;
  for (const KFileItem& file : files) {
    SelectedItem item;
    item.isDirectory = file.isDir();
    // Empty for trash:/ and remote items; desktop:/ and recent files have one.
    const QString local = file.localPath();
    if (!local.isEmpty()) item.localPath = QFile::encodeName(local).toStdString();
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

class CorvalinDolphinPlugin final : public KAbstractFileItemActionPlugin {
  Q_OBJECT

 public:
  // Dolphin makes one per window, before any menu: the place to bind our text domain. Dolphin's
  // own (KLocalizedString's application domain) is left alone.
  CorvalinDolphinPlugin(QObject* parent, const QVariantList&)
      : KAbstractFileItemActionPlugin(parent) {
    CorvalinText::bindDomain();
  }

  QList<QAction*> actions(const KFileItemListProperties& fileItemInfos,
                          QWidget* parentWidget) override {
    QList<QAction*> result;
    try {
      batch_ = std::make_unique<QObject>();
      QtItems factory{batch_.get(), parentWidget};
      const auto entries = hostEntries(extension_, selectedItems(fileItemInfos.items()),
                                       HostStyle{'&', true}, "CorvalinDolphin");
      for (QAction* action : buildHostMenu(factory, entries)) result.append(action);
    } catch (...) {
      result.clear();  // no menu rather than an exception into Dolphin
    }
    return result;
  }

 private:
  std::shared_ptr<CorvalinFinderSync> extension_ = std::make_shared<CorvalinFinderSync>();
  std::unique_ptr<QObject> batch_;
};

K_PLUGIN_CLASS_WITH_JSON(CorvalinDolphinPlugin, "DolphinPlugin.json")

#include "DolphinPlugin.moc"
