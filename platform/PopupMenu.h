// SPDX-License-Identifier: MIT
#pragma once
// Popup menus with entries that carry a caption (& marks the access key), a picture,
// an enabled state and a click action, built at start or at run time.

#include <QIcon>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;
class TMenuItem;

/// The entries of a menu or a submenu.
class TMenuEntries
{
public:
    TMenuEntries(const TMenuEntries &) = delete;
    TMenuEntries &operator=(const TMenuEntries &) = delete;
    virtual ~TMenuEntries();

    /// Appends an entry; caption is Shift_JIS, picture may be null.
    TMenuItem &Add(const std::string &caption, const QIcon &picture = {});
    /// Appends an entry that opens a submenu.
    TMenuItem &AddSubmenu(const std::string &caption, const QIcon &picture = {});
    TMenuItem &AddSeparator();
    /// Removes every entry.
    void Clear();

    int Count() const { return static_cast<int>(m_items.size()); }
    TMenuItem &Items(int index) { return *m_items.at(static_cast<std::size_t>(index)); }

    QMenu *Menu() const { return m_menu; }

protected:
    explicit TMenuEntries(QMenu *menu) : m_menu(menu) {}

private:
    QMenu *m_menu;
    std::vector<std::unique_ptr<TMenuItem>> m_items;
};

class TMenuItem : public TMenuEntries
{
public:
    /// An entry of parent; with submenu set it owns that submenu.
    TMenuItem(QMenu *parent, std::unique_ptr<QMenu> submenu, const std::string &caption,
              const QIcon &picture, bool separator);
    ~TMenuItem() override;

    void SetCaption(const std::string &caption);
    std::string Caption() const;
    void SetEnabled(bool enabled);
    bool Enabled() const;
    bool Separator() const;
    /// Triggers the entry from code exactly as a user's choice does.
    void Click();

    std::function<void()> OnClick;
    int Tag = 0;

    QAction *Action() const { return m_action; }

private:
    std::unique_ptr<QMenu> m_submenu;      // its menuAction() is the entry's action
    std::unique_ptr<QAction> m_ownAction; // the action of an entry without a submenu
    QAction *m_action;
};

class TPopupMenu : public TMenuEntries
{
public:
    TPopupMenu();
    ~TPopupMenu() override;

private:
    std::unique_ptr<QMenu> m_ownMenu;
    explicit TPopupMenu(std::unique_ptr<QMenu> menu);
};
