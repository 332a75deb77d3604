// The remembered sign-in, kept in the credential store (app/credstore): the e-mail in the slot
// "__remembered_email__", its password in the slot named by the e-mail, and the automatic sign-in
// flag ("1" or "0") in "__auto_login__".
//
// Every call blocks on the credential store: run it on the worker pool. Each answers the page's
// reply {supported true, saved, ...}; a failure of the store is logged as a warning naming the action
// and answered {supported false, saved false} (with auto false for set_auto). Any thread.
#pragma once
#include <string>

#include "app/errors.hpp"

namespace qv::remembered {

// get: {saved true, email, password, auto} when an e-mail and its password are kept; else saved
// false.
ojson get();
// set: keeps email and password (the password of another remembered e-mail leaves the store first,
// its failure ignored); saved true.
ojson set(const std::string& email, const std::string& password);
// clear: removes the e-mail, its password and the flag; saved false. Only "nothing stored" is
// ignored: any other failure leaves a slot behind, so the call answers supported false.
ojson clear();
// set_auto: keeps the flag when an e-mail is remembered: {saved true, auto}; else {saved false,
// auto false} and nothing is kept.
ojson set_auto(bool automatic);

}  // namespace qv::remembered
