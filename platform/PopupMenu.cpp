// SPDX-License-Identifier: MIT
#include "platform/PopupMenu.h"

#include "platform/Application.h"
#include "platform/Text.h"

#include <QAction>
#include <QMenu>

// Keeps a tree of menu entries in step with Qt menus. An entry list owns its items and holds a
// plain pointer to the QMenu they appear in; a submenu entry is itself such a list, over the menu
// it owns. A user's choice runs from the action's triggered signal through Application::Guarded to
// OnClick.
TMenuEntries::~TMenuEntries() = default;

TMenuItem &TMenuEntries::Add(const std::string &caption, const QIcon &picture)
{
    // Items are held by pointer, so the reference stays valid as the list grows, until Clear.
    return *m_items.emplace_back(std::make_unique<TMenuItem>(m_menu, nullptr, caption, picture, false));
}

TMenuItem &TMenuEntries::AddSubmenu(const std::string &caption, const QIcon &picture)
{
    return *m_items.emplace_back(
        std::make_unique<TMenuItem>(m_menu, std::make_unique<QMenu>(), caption, picture, false));
}

TMenuItem &TMenuEntries::AddSeparator()
{
    return *m_items.emplace_back(std::make_unique<TMenuItem>(m_menu, nullptr, "-", QIcon(), true));
}

void TMenuEntries::Clear()
{
    m_items.clear();
}

TMenuItem::TMenuItem(QMenu *parent, std::unique_ptr<QMenu> submenu, const std::string &caption,
                     const QIcon &picture, bool separator)
    : TMenuEntries(submenu.get()), m_submenu(std::move(submenu))
{
    if (m_submenu) {
        m_action = parent->addMenu(m_submenu.get());
    } else {
        m_ownAction = std::make_unique<QAction>();
        m_action = m_ownAction.get();
        m_action->setSeparator(separator);
        parent->addAction(m_action);
        // OnClick is looked up at each trigger, so it may be set or replaced after the entry is
        // added.
        QObject::connect(m_action, &QAction::triggered, m_action, [this] {
            Application::Guarded([this] {
                if (OnClick)
                    OnClick();
            });
        });
    }
    m_action->setIcon(picture);
    if (!separator)
        SetCaption(caption);
}

// A destroyed action or submenu takes itself out of the menus that show it.
TMenuItem::~TMenuItem()
{
    // Members of this class die before the base's list, so the entries go first, while their
    // submenu still exists.
    Clear();
}

void TMenuItem::SetCaption(const std::string &caption)
{
    m_action->setText(ToQString(caption));
}

std::string TMenuItem::Caption() const
{
    if (m_action->isSeparator())
        return "-";
    return FromQString(m_action->text());
}

void TMenuItem::SetEnabled(bool enabled)
{
    m_action->setEnabled(enabled);
}

bool TMenuItem::Enabled() const
{
    return m_action->isEnabled();
}

bool TMenuItem::Separator() const
{
    return m_action->isSeparator();
}

void TMenuItem::Click()
{
    m_action->trigger();
}

TPopupMenu::TPopupMenu() : TPopupMenu(std::make_unique<QMenu>()) {}

// The base is built before m_ownMenu, so it takes the pointer while the parameter still owns the
// menu.
TPopupMenu::TPopupMenu(std::unique_ptr<QMenu> menu) : TMenuEntries(menu.get()), m_ownMenu(std::move(menu)) {}

TPopupMenu::~TPopupMenu()
{
    Clear();
}
