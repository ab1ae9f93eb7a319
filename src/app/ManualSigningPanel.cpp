/*
 * Signs the text in the window's data field and leaves the signature in the result field and on
 * the clipboard. The work runs under the key session's lock: the key is read, the text is turned
 * into bytes and checked, then copied into the signing buffers and passed to the library in two
 * calls. A step that fails returns with the result field already emptied. Editing the data clears
 * the result too, so an old signature does not stand beside new text.
 */
#include "app/ManualSigningPanel.h"

#include "app/shell/Journal.h"
#include "app/shell/TMainForm.h"
#include "core/EightBitText.h"
#include "core/ServiceHooks.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "platform/SignatureLibrary.h"
#include "signing/SigningCommands.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>

#include <cstring>
#include <mutex>

ManualSigningPanel::ManualSigningPanel(TMainForm& Form, SigningBuffers& Buffers, SignatureLibrary& Library,
    Journal& Log, KeyReader& Reader, ServiceHooks& Hooks)
    : form(Form)
    , buffers(Buffers)
    , library(Library)
    , journal(Log)
    , keyReader(Reader)
    , hooks(Hooks)
{
}

// Keeps the code as the session's last library result, success included, and journals a failure
// with the library's own description. The returned bool lets calls be chained.
bool ManualSigningPanel::Call(int Code, const char* Name)
{
    keyReader.Session().LastLibraryResult = Code;
    if (Code == 0)
        return true;
    journal.WriteJournal(
        SigningCommands::CallFailureText(Name, Code, BytesToText(library.EUGetErrorDesc(Code))));
    return false;
}

void ManualSigningPanel::GetSignButtonClick()
{
    // The signature may wait for the network (a time stamp, revocation data) while the window goes
    // on: until it is shown, the data field cannot change and a second click finds nothing to do,
    // so that the signature shown is always the one of the data beside it.
    if (signing)
        return;
    signing = true;
    form.SignDataEdit->setReadOnly(true);
    form.GetSignButton->setEnabled(false);
    // Read-only stops typing but not setText, which PasteButtonClick uses, so that button has to
    // be disabled as well.
    form.PasteButton->setEnabled(false);
    // Restores the flag and the controls on every way out, exceptions included. It is declared
    // outside the block below, so the session's lock is released first.
    const struct Signed {
        ManualSigningPanel& Panel;
        ~Signed()
        {
            Panel.signing = false;
            Panel.form.SignDataEdit->setReadOnly(false);
            Panel.form.GetSignButton->setEnabled(true);
            Panel.form.PasteButton->setEnabled(true);
        }
    } done { *this };
    {
        auto lock = keyReader.Session().Lock();
        keyReader.Session().ClearKeyPasswordBuffer();
        form.ResultDataEdit->clear();
        if (form.SignDataEdit->text().isEmpty()) {
            journal.WriteJournal(QStringLiteral("Не заповнено поле \"Дані для ЕЦП\""));
            return;
        }
        journal.WriteJournal(QStringLiteral("Ініціалізація..."));
        const auto stop = [this](const KeyReadOutcome& Read) {
            if (Read.StopService)
                hooks.StopService();
        };
        if (!keyReader.ReadKey(false, KeyReadDisplay::MessageLine, QString(), stop).Ready)
            return;

        // Data is never signed in part or in other characters.
        std::string bytes;
        QString refusal;
        if (!SigningCommands::TextToSign(form.SignDataEdit->text(), bytes, refusal)) {
            journal.WriteJournal(refusal);
            return;
        }
        // The limit counts the converted bytes, not the characters in the field; exactly
        // MaxDataBytes still passes. The copy below relies on this check.
        if (bytes.size() > static_cast<std::size_t>(SigningBuffers::MaxDataBytes)) {
            journal.WriteJournal(SigningCommands::DataTooLongText());
            return;
        }
        if (bytes.find('\0') != std::string::npos) {
            journal.WriteJournal(SigningCommands::ZeroByteText());
            return;
        }
        // Clears what a longer earlier text left: after 9 bytes, a text of 5 would otherwise leave
        // 4 old ones behind it.
        buffers.CryptDataBuffer.fill(0);
        std::memcpy(buffers.CryptDataBuffer.data(), bytes.data(), bytes.size());
        buffers.DataForCryptingBytes = static_cast<std::int32_t>(bytes.size());
        journal.WriteJournal(QStringLiteral("Формування ЕЦП..."));

        buffers.SignatureTextCell = nullptr;
        buffers.ResultBytesCell = nullptr;
        buffers.ResultBytesLength = 0;
        const auto* data = reinterpret_cast<const std::uint8_t*>(buffers.CryptDataBuffer.data());
        // If the first call fails, the second is not made, and the session's last result keeps the
        // first call's code.
        const bool signedData
            = Call(library.EUSignDataContinue(data, static_cast<std::uint32_t>(buffers.DataForCryptingBytes)),
                  "EUSignDataContinue")
            && Call(library.EUSignDataEnd(
                        &buffers.SignatureTextCell, &buffers.ResultBytesCell, &buffers.ResultBytesLength),
                "EUSignDataEnd");
        // Comes before the result is checked, so that it also runs after a failed signing.
        SigningCommands::JournalLibraryNotice(library, journal);
        if (!signedData)
            return;
        form.ResultDataEdit->setText(BytesToText(buffers.SignatureTextCell));
    }
    form.ResultDataEdit->setFocus();
    form.ResultDataEdit->selectAll();
    journal.WriteJournal(QStringLiteral("ЕЦП успішно сформована та поміщена у буфер обміну."));
    CopyButtonClick();
}

void ManualSigningPanel::PasteButtonClick()
{
    // Setting a different text already clears the result through SignDataEditChange. Pasting the
    // same text again sends no change signal, so the result is cleared here as well.
    form.SignDataEdit->setText(QApplication::clipboard()->text());
    form.ResultDataEdit->clear();
}

void ManualSigningPanel::SignDataEditChange()
{
    form.ResultDataEdit->clear();
}

void ManualSigningPanel::CopyButtonClick()
{
    // The whole signature: a signature cut short is of no use to anybody.
    QApplication::clipboard()->setText(form.ResultDataEdit->text());
}
