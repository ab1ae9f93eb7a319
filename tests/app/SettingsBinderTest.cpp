// The window's setting controls bound to the settings model, both ways.

#include "app/shell/SettingsBinder.h"
#include "app/shell/TMainForm.h"
#include "core/SettingsModel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// Members are built in the order they stand, so the form and the model exist before the binder
// takes them, and the binder is the first to go at the end.
class SettingsBinderTest : public ::testing::Test {
public:
    TMainForm form;
    SettingsModel model;
    SettingsBinder binder { form, model };
};

TEST_F(SettingsBinderTest, TheModelStartsWithWhatTheWindowShows)
{
    // Nothing has been edited yet: whatever the model shares with the window has to be there as
    // soon as the binder is constructed.
    EXPECT_EQ(model.Values().ExchangeFolder, form.ExchangeCatalogEdit->text());
    EXPECT_EQ(model.Values().CheckInterval, form.CheckIntervalEdit->text());
    EXPECT_EQ(model.Values().UserNameText, form.UserComboBox->currentText());
    EXPECT_EQ(model.Values().KeyLocations.size(), form.TypeIndexComboBox->count());
    EXPECT_EQ(model.Values().KeyLocationText, form.TypeIndexComboBox->currentText());
}

TEST_F(SettingsBinderTest, ProgramChangesShowAndEditsComeBack)
{
    model.Update([](SettingsValues& v) {
        v.ProxyName = QStringLiteral("proxy.local");
        v.UseProxy = true;
        v.UserNames = QStringList { QStringLiteral("A"), QStringLiteral("B") };
    });
    // The index counts from zero, so 1 picks B out of the two names set above; the list must be
    // filled first.
    model.ShowUser(1, QStringLiteral("b"));
    EXPECT_EQ(form.ProxyServerNameEdit->text(), QStringLiteral("proxy.local"));
    EXPECT_TRUE(form.UseProxyServer->isChecked());
    EXPECT_EQ(form.UserComboBox->count(), 2);
    EXPECT_EQ(form.UserComboBox->currentText(), QStringLiteral("B"));
    EXPECT_EQ(form.PasswordEdit->text(), QStringLiteral("b"));

    // A handler of the control, connected after the binder, finds the model holding the change.
    bool seen = false;
    // Qt calls the slots of a signal in the order they were connected, so the binder's own slot
    // has stored the new state before this one looks.
    QObject::connect(form.ActivateFileExchange, &QCheckBox::toggled,
        [this, &seen] { seen = model.Values().FileExchangeOn; });
    form.ActivateFileExchange->setChecked(true);
    EXPECT_TRUE(seen);
    // The renamed entry is not the selected one: entry 1 is shown while entry 0 changes, and the
    // model's name list must still follow.
    form.UserComboBox->setItemText(0, QStringLiteral("Іван"));
    EXPECT_EQ(model.Values().UserNames, QStringList({ "Іван", "B" }));
    // Needs at least three entries in the list; with fewer, the combo box would end up with no
    // selection.
    form.TypeIndexComboBox->setCurrentIndex(2);
    EXPECT_EQ(model.Values().KeyLocationIndex, 2);
    EXPECT_EQ(model.Values().KeyLocationText, form.TypeIndexComboBox->itemText(2));
}

TEST_F(SettingsBinderTest, TheModesLockTheirControls)
{
    // Read before the fixed caption replaces it, to check below that an empty caption brings the
    // form's own title back.
    const QString title = form.GroupBox1->title();
    model.Update([](SettingsValues& v) {
        v.EndpointMode = true;
        v.FixedLocationCaption = QStringLiteral("fixed");
        v.UsersLocked = true;
    });
    EXPECT_FALSE(form.ONButton->isEnabled());
    EXPECT_FALSE(form.ActivateFileExchange->isEnabled());
    EXPECT_FALSE(form.TypeIndexComboBox->isEnabled());
    EXPECT_EQ(form.GroupBox1->title(), QStringLiteral("fixed"));
    EXPECT_FALSE(form.UserComboBox->isEnabled());
    EXPECT_FALSE(form.AddUserButton->isEnabled());

    model.Update([](SettingsValues& v) {
        v.EndpointMode = false;
        v.FixedLocationCaption.clear();
    });
    EXPECT_TRUE(form.ONButton->isEnabled());
    EXPECT_TRUE(form.TypeIndexComboBox->isEnabled());
    EXPECT_EQ(form.GroupBox1->title(), title);
}

// In the endpoint mode the disabled start button hands the focus to a control without a blinking
// cursor: a text field's cursor would wake the program twice a second while it waits for requests.
TEST_F(SettingsBinderTest, TheEndpointModeLeavesNoTextFieldFocused)
{
    // The focus has to start on the button that the mode disables; otherwise it would have no
    // reason to move and the checks below would prove nothing.
    ASSERT_EQ(form.focusWidget(), form.ONButton);
    model.Update([](SettingsValues& v) { v.EndpointMode = true; });
    QWidget* focused = form.focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(qobject_cast<QLineEdit*>(focused), nullptr) << focused->objectName().toStdString();
    // An editable combo box has a text field of its own inside, so looking for a line edit alone
    // would not be enough.
    const auto* box = qobject_cast<QComboBox*>(focused);
    EXPECT_FALSE(box != nullptr && box->isEditable()) << focused->objectName().toStdString();
}

} // namespace
