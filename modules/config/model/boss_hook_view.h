// The script view of a BossHookActionContext: one field table per hook record, built from
// the records' external names (see platform/script/record_view.h for the view's rules).
//
// References (our, opp, our_attack, opp_attack) and the lists themselves are read-only
// fields: a script reads through them and writes their fields and elements. Elements of
// `skills` are record views and cannot be replaced whole; `skills.length` lengthens with
// zero-valued skills. `status` and `prop` elements wrap to signed 8 bits.
#pragma once
#include "modules/config/model/boss_hook_context.h"
#include "platform/script/record_view.h"

namespace model {

// A live view of `ctx` in the current realm, valid while `scope` lives (null for nullptr).
bool BossHookActionContextView(JSContext* cx, script::ViewScope& scope, BossHookActionContext* ctx,
                               JS::MutableHandleValue out);

}  // namespace model
