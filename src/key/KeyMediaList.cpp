#include "key/KeyMediaList.h"

KeyMediaList::KeyMediaList(TMainForm& Form, SignatureLibrary& Library)
    : form(Form)
    , library(Library)
{
}

void KeyMediaList::RefreshKeyMediaList()
{
    // The library this build carries has no media to enumerate: the design entries stay.
    (void)form;
    (void)library;
}
