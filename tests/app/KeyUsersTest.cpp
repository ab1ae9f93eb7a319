/*
 * Calls KeyUsers directly and checks what each call leaves behind in the model's shown values, in
 * the service state and in the number of saves. Names are kept in the model's list and passwords
 * in an array in the state, so a user is one index into both, and UserCount says how many entries
 * are in use. The tests load users, make a call and compare the two sides, which have to move
 * together. Removal asks through the scripted dialogs, so the answer is queued before the call.
 */
#include "support/KeyUsersModelFixture.h"

namespace {

class KeyUsersTest : public KeyUsersModelFixture {
public:
    KeyUsers& Users() { return users; }
    QStringList Names() const { return Shown().UserNames; }
    // Stops at UserCount, so anything left in the array beyond the last user does not show here
    // and needs a check of its own.
    QStringList Passwords()
    {
        QStringList passwords;
        for (int i = 0; i < State().UserCount; ++i)
            passwords << State().UserPasswords[static_cast<std::size_t>(i)];
        return passwords;
    }
};

TEST_F(KeyUsersTest, AddingStopsAtFiftyUsers)
{
    SetUsers({ { "Користувач 1", "p" } });
    int focusAsked = 0;
    QObject::connect(&model, &SettingsModel::UserNameFocusAsked, [&focusAsked] { ++focusAsked; });
    // One user and 48 calls make 49, the last count at which adding is still allowed.
    for (int i = 2; i <= 49; ++i)
        Users().AddUser();
    EXPECT_TRUE(Shown().AddUserAllowed);
    Users().AddUser();
    EXPECT_EQ(State().UserCount, 50);
    EXPECT_EQ(Names().last(), QStringLiteral("Користувач 50"));
    EXPECT_EQ(State().CurrentUserIndex, 49);
    EXPECT_EQ(Shown().UserNameText, QStringLiteral("Користувач 50"));
    EXPECT_TRUE(Shown().PasswordText.isEmpty());
    EXPECT_FALSE(Shown().AddUserAllowed);
    EXPECT_EQ(Saves(), 49);
    EXPECT_EQ(focusAsked, 49) << "the user box takes the focus for the new name";
    // At fifty the call is refused outright: neither the count nor the number of saves moves.
    Users().AddUser();
    EXPECT_EQ(State().UserCount, 50);
    EXPECT_EQ(Saves(), 49);
}

TEST_F(KeyUsersTest, RemovingKeepsEveryOtherUsersPassword)
{
    struct Case {
        const char* name;
        int current;
        QStringList names;
        QStringList passwords;
        int currentAfter;
    };
    // The index stays where it was unless it falls off the end. Removing B at 1 moves C to 1,
    // while removing C at 2 leaves two users and the index drops to 1.
    const Case cases[] = {
        { "middle", 1, { "A", "C" }, { "a", "c" }, 1 },
        { "last", 2, { "A", "B" }, { "a", "b" }, 1 },
        { "first", 0, { "B", "C" }, { "b", "c" }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUsers({ { "A", "a" }, { "B", "b" }, { "C", "c" } }, c.current);
        dialogs.ConfirmAnswers = { true };
        // The count of saves runs on through the loop, so each case compares with its own start.
        const int saves = Saves();
        Users().RemoveUser();
        EXPECT_EQ(Names(), c.names);
        EXPECT_EQ(Passwords(), c.passwords);
        // Slot 2 is now past the last user, where Passwords() does not look; the removed user's
        // password must not linger there.
        EXPECT_TRUE(State().UserPasswords[2].isEmpty());
        EXPECT_EQ(State().CurrentUserIndex, c.currentAfter);
        EXPECT_EQ(Shown().UserNameText, c.names.at(c.currentAfter));
        EXPECT_EQ(Shown().PasswordText, c.passwords.at(c.currentAfter));
        EXPECT_EQ(Saves(), saves + 1);
    }
    EXPECT_EQ(dialogs.Asked.last(), QStringLiteral("Видалили інформацію о A та його пароль?"));
}

TEST_F(KeyUsersTest, NoAndASingleUserChangeNothing)
{
    SetUsers({ { "A", "a" }, { "B", "b" } }, 1);
    dialogs.ConfirmAnswers = { false };
    Users().RemoveUser();
    EXPECT_EQ(Names(), QStringList({ "A", "B" }));
    EXPECT_EQ(Saves(), 0);

    SetUsers({ { "A", "a" } });
    // The refusal above left a question in the list, which would hide whether a new one was asked.
    dialogs.Asked.clear();
    Users().RemoveUser();
    EXPECT_EQ(Names(), QStringList({ "A" }));
    EXPECT_TRUE(dialogs.Asked.isEmpty());
}

TEST_F(KeyUsersTest, RemovingOneOfFiftyOneLoadedUsers)
{
    QStringList names;
    for (int i = 0; i < 51; ++i) {
        names << QStringLiteral("U%1").arg(i);
        State().UserPasswords[static_cast<std::size_t>(i)] = QStringLiteral("p%1").arg(i);
    }
    model.Set(&SettingsValues::UserNames, names);
    State().UserCount = 51;
    State().CurrentUserIndex = 10;
    model.ShowUser(10, State().UserPasswords[10]);
    // Switched off beforehand, so the last check shows that going from 51 to 50 does not switch it
    // back on.
    model.Set(&SettingsValues::AddUserAllowed, false);
    dialogs.ConfirmAnswers = { true };
    Users().RemoveUser();
    EXPECT_EQ(State().UserCount, 50);
    // Everything after index 10 moves down by one: p11 goes from 11 to 10, p50 from 50 to 49, and
    // slot 50 is emptied.
    EXPECT_EQ(State().UserPasswords[10], QStringLiteral("p11"));
    EXPECT_EQ(State().UserPasswords[49], QStringLiteral("p50"));
    EXPECT_TRUE(State().UserPasswords[50].isEmpty());
    EXPECT_FALSE(Shown().AddUserAllowed) << "fifty users are still the most the window adds to";
}

TEST_F(KeyUsersTest, RenamingChoosingAndLeavingThePassword)
{
    SetUsers({ { "A", "a" }, { "B", "b" } });
    // Index -1 stands for typed text and renames the current user; an index from the list, as
    // below, selects that user instead.
    Users().SelectOrRenameUser(-1, QStringLiteral("Ivan"));
    EXPECT_EQ(Names(), QStringList({ "Ivan", "B" }));
    EXPECT_EQ(Shown().UserNameText, QStringLiteral("Ivan"));
    Users().SelectOrRenameUser(1, QStringLiteral("B"));
    EXPECT_EQ(State().CurrentUserIndex, 1);
    EXPECT_EQ(Shown().PasswordText, QStringLiteral("b"));
    EXPECT_EQ(Saves(), 2);

    model.Set(&SettingsValues::PasswordText, QStringLiteral("new"));
    // Until this call the new password is only in the model's field; the call copies it to the
    // current user's slot and saves.
    Users().KeepPassword();
    EXPECT_EQ(State().UserPasswords[1], QStringLiteral("new"));
    EXPECT_EQ(Saves(), 3);
    State().SharedMode = true;
    Users().KeepPassword();
    EXPECT_EQ(Saves(), 3) << "shared mode keeps the password out of the settings";
}

} // namespace
