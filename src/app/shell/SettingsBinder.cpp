/*
 * Keeps the window's setting controls and the settings model in step in both directions. A change
 * of the model runs Fill, which writes only the differing values to the controls; a change of a
 * control goes through Take into the model. The flags filling and taking keep either direction
 * from answering itself. User names and key locations are copied as whole lists together with
 * their selection, and locks only ever go from the model to the window.
 */
#include "app/shell/SettingsBinder.h"

#include "app/shell/TMainForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>

namespace {

// Setting the text of a line edit moves its cursor to the end and drops its undo history, even if
// the text is the same, so an equal text is left alone.
void ShowText(QLineEdit* Edit, const QString& Text)
{
    if (Edit->text() != Text)
        Edit->setText(Text);
}

void ShowChecked(QCheckBox* Box, bool On)
{
    if (Box->isChecked() != On)
        Box->setChecked(On);
}

QStringList Items(const QComboBox* Box)
{
    QStringList items;
    for (int i = 0; i < Box->count(); ++i)
        items << Box->itemText(i);
    return items;
}

} // namespace

// The group's title is saved in the initialiser list because the first Fill may already replace it
// with a fixed location's caption.
SettingsBinder::SettingsBinder(TMainForm& Form, SettingsModel& Model)
    : form(Form)
    , model(Model)
    , locationTitle(Form.GroupBox1->title())
{
    // The location list starts with the window's design entries.
    model.SetLocations(Items(form.TypeIndexComboBox), form.TypeIndexComboBox->currentIndex());
    // The first fill runs before any control is watched, and after the locations were handed over,
    // so it starts from a model that knows the window's own entries.
    Fill();
    WatchControls();
    WatchUsers();
    connect(&model, &SettingsModel::Changed, this, [this] { Fill(); });
    connect(&model, &SettingsModel::UserNameFocusAsked, this, [this] { form.UserComboBox->setFocus(); });
}

void SettingsBinder::Fill()
{
    if (taking)
        return; // the controls already show what they wrote
    // Reached when a control's handler, run by setText or setChecked below, changes the model.
    // Filling recursively would interleave two passes over the same controls, so the running pass
    // is asked to repeat instead.
    if (filling) {
        fillAgain = true; // a handler of a control changed the model while it was filled
        return;
    }
    filling = true;
    do {
        // Cleared before the pass, not after it, or a request made during the pass would be lost.
        // The loop ends with the first pass in which no handler changes the model, so such
        // handlers have to settle on a value.
        fillAgain = false;
        FillControls(model.Values());
    } while (fillAgain);
    filling = false;
}

// The port and the check interval travel as the text typed; the binder neither parses nor checks
// them.
void SettingsBinder::FillControls(const SettingsValues& Values)
{
    ShowText(form.ExchangeCatalogEdit, Values.ExchangeFolder);
    ShowChecked(form.ActivateFileExchange, Values.FileExchangeOn);
    ShowChecked(form.ActivateDataExchange, Values.DataExchangeOn);
    ShowChecked(form.UseProxyServer, Values.UseProxy);
    ShowText(form.ProxyServerNameEdit, Values.ProxyName);
    ShowText(form.ProxyServerPortEdit, Values.ProxyPort);
    ShowText(form.CheckIntervalEdit, Values.CheckInterval);
    ShowText(form.ConnectStringEdit, Values.AlternativeAddress);
    ShowChecked(form.DebugCheckBox, Values.Verbose);
    ShowChecked(form.DeveloperModeCheckBox, Values.Developer);
    FillLocations(Values);
    ShowText(form.KeyFileNameEdit, Values.KeyFileName);
    FillUsers(Values);
    ShowText(form.PasswordEdit, Values.PasswordText);
    ShowLocks(Values);
}

void SettingsBinder::FillLocations(const SettingsValues& Values)
{
    QComboBox* box = form.TypeIndexComboBox;
    // Rebuilding moves the current index, so the index is compared only afterwards. The selection
    // changes raised on the way do not reach the model, because Take ignores them during a fill.
    if (Items(box) != Values.KeyLocations) {
        box->clear();
        box->addItems(Values.KeyLocations);
    }
    if (box->currentIndex() != Values.KeyLocationIndex)
        box->setCurrentIndex(Values.KeyLocationIndex);
}

void SettingsBinder::FillUsers(const SettingsValues& Values)
{
    QComboBox* box = form.UserComboBox;
    const QStringList items = Items(box);
    // With an equal count, entries are renamed in place, which keeps the selection: going from {A,
    // B} to {A, C} sets row 1 only. A different count rebuilds the list.
    if (items.size() == Values.UserNames.size()) {
        for (int i = 0; i < items.size(); ++i) {
            if (items.at(i) != Values.UserNames.at(i))
                box->setItemText(i, Values.UserNames.at(i));
        }
    } else {
        box->clear();
        box->addItems(Values.UserNames);
    }
    // A negative ShownUser leaves the box's selection as it is.
    if (Values.ShownUser >= 0 && box->currentIndex() != Values.ShownUser)
        box->setCurrentIndex(Values.ShownUser);
    // Has to come last, since selecting an entry overwrites the edit text. With entry "B" selected
    // and "Bo" as the user's text, the index first puts "B" there and this line then restores
    // "Bo".
    if (box->currentText() != Values.UserNameText)
        box->setEditText(Values.UserNameText);
}

// Each lock is compared with the one last shown, so a fill that changes no lock leaves the enabled
// states alone. The first fill compares with the default values of SettingsValues.
void SettingsBinder::ShowLocks(const SettingsValues& Values)
{
    if (Values.EndpointMode != shownLocks.EndpointMode) {
        // Read before the loop, because Qt takes the focus away from a widget as it is disabled.
        const bool startHadFocus = form.focusWidget() == form.ONButton;
        // The local endpoint alone: no start button and no exchange with the company or a folder.
        for (QWidget* control :
            { static_cast<QWidget*>(form.ONButton), static_cast<QWidget*>(form.ActivateDataExchange),
                static_cast<QWidget*>(form.ActivateFileExchange),
                static_cast<QWidget*>(form.DataExchangeGroupBox) })
            control->setEnabled(!Values.EndpointMode);
        // The focus leaves the disabled start button for the pages' tabs rather than for the next
        // text field, whose blinking cursor would wake the program twice a second while it waits
        // for requests.
        if (Values.EndpointMode && startHadFocus)
            form.Pages->tabBar()->setFocus();
    }
    if (Values.FixedLocationCaption != shownLocks.FixedLocationCaption) {
        const bool fixed = !Values.FixedLocationCaption.isEmpty();
        form.TypeIndexComboBox->setEnabled(!fixed);
        form.ChoiseKeyFileBtn->setEnabled(!fixed);
        form.RefreshListButton->setEnabled(!fixed);
        // A fixed location is told in red in place of the group's title.
        form.GroupBox1->setTitle(fixed ? Values.FixedLocationCaption : locationTitle);
        form.GroupBox1->setToolTip(Values.FixedLocationCaption);
        if (fixed) {
            QPalette palette = form.GroupBox1->palette();
            palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
            form.GroupBox1->setPalette(palette);
        }
    }
    if (Values.UsersLocked != shownLocks.UsersLocked) {
        form.UserComboBox->setEnabled(!Values.UsersLocked);
        form.AddUserButton->setEnabled(!Values.UsersLocked);
        form.RemoveUserButton->setEnabled(!Values.UsersLocked);
    }
    // Both this and the user lock set AddUserButton. If both change in one fill, this one decides,
    // being applied last: with UsersLocked and AddUserAllowed both turning true, the button ends
    // up enabled.
    if (Values.AddUserAllowed != shownLocks.AddUserAllowed)
        form.AddUserButton->setEnabled(Values.AddUserAllowed);
    // Only these four fields of shownLocks are kept up to date, so a new lock needs its own line
    // here as well as its comparison above.
    shownLocks.EndpointMode = Values.EndpointMode;
    shownLocks.FixedLocationCaption = Values.FixedLocationCaption;
    shownLocks.UsersLocked = Values.UsersLocked;
    shownLocks.AddUserAllowed = Values.AddUserAllowed;
}

void SettingsBinder::Take(const std::function<void(SettingsValues&)>& Change)
{
    // During a fill the controls pass through half-finished states, such as a cleared list, which
    // must not overwrite the model's values.
    if (filling)
        return;
    // Makes Fill return at once if the update raises Changed, so the control being edited is not
    // rewritten under the user's cursor.
    taking = true;
    model.Update(Change);
    taking = false;
}

void SettingsBinder::WatchControls()
{
    // The member pointer is captured by value because the connection outlives this helper. Each
    // signal then writes just its own field.
    auto text = [this](QLineEdit* Edit, QString SettingsValues::*Field) {
        connect(Edit, &QLineEdit::textChanged, this,
            [this, Field](const QString& Text) { Take([&](SettingsValues& v) { v.*Field = Text; }); });
    };
    auto check = [this](QCheckBox* Box, bool SettingsValues::*Field) {
        connect(Box, &QCheckBox::toggled, this,
            [this, Field](bool On) { Take([&](SettingsValues& v) { v.*Field = On; }); });
    };
    text(form.ExchangeCatalogEdit, &SettingsValues::ExchangeFolder);
    check(form.ActivateFileExchange, &SettingsValues::FileExchangeOn);
    check(form.ActivateDataExchange, &SettingsValues::DataExchangeOn);
    check(form.UseProxyServer, &SettingsValues::UseProxy);
    text(form.ProxyServerNameEdit, &SettingsValues::ProxyName);
    text(form.ProxyServerPortEdit, &SettingsValues::ProxyPort);
    text(form.CheckIntervalEdit, &SettingsValues::CheckInterval);
    text(form.ConnectStringEdit, &SettingsValues::AlternativeAddress);
    check(form.DebugCheckBox, &SettingsValues::Verbose);
    check(form.DeveloperModeCheckBox, &SettingsValues::Developer);
    text(form.KeyFileNameEdit, &SettingsValues::KeyFileName);
    text(form.PasswordEdit, &SettingsValues::PasswordText);
    QComboBox* locations = form.TypeIndexComboBox;
    // List, index and text are taken in one update so that they always belong together; with
    // nothing selected the text is empty. One selection can raise both signals below, and the
    // second then writes the same values again.
    auto takeLocations = [this, locations] {
        Take([&](SettingsValues& v) {
            v.KeyLocations = Items(locations);
            v.KeyLocationIndex = locations->currentIndex();
            v.KeyLocationText = v.KeyLocationIndex < 0 ? QString() : locations->currentText();
        });
    };
    connect(locations, &QComboBox::currentIndexChanged, this, takeLocations);
    connect(locations, &QComboBox::currentTextChanged, this, takeLocations);
}

// Takes a snapshot of the whole box whichever signal came, so names, selection and typed text are
// stored together.
void SettingsBinder::TakeUsers()
{
    QComboBox* box = form.UserComboBox;
    Take([box](SettingsValues& v) {
        v.UserNames = Items(box);
        v.ShownUser = box->currentIndex();
        v.UserNameText = box->currentText();
    });
}

void SettingsBinder::WatchUsers()
{
    QComboBox* box = form.UserComboBox;
    connect(box, &QComboBox::currentIndexChanged, this, [this] { TakeUsers(); });
    connect(box, &QComboBox::editTextChanged, this, [this] { TakeUsers(); });
    // The item model is watched as well, since entries can be added, renamed or removed without
    // the selection or the edit text changing. The connections belong to the model the box has
    // now; one set later would not be watched.
    QAbstractItemModel* items = box->model();
    connect(items, &QAbstractItemModel::dataChanged, this, [this] { TakeUsers(); });
    connect(items, &QAbstractItemModel::rowsInserted, this, [this] { TakeUsers(); });
    connect(items, &QAbstractItemModel::rowsRemoved, this, [this] { TakeUsers(); });
    connect(items, &QAbstractItemModel::modelReset, this, [this] { TakeUsers(); });
}
