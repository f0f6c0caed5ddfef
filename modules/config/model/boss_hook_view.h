// The script view of a BossHookActionContext: one field table per hook record, built from
// the records' external names (see platform/script/record_view.h for the view's rules).
//
// References (our, opp, our_attack, opp_attack) and the lists themselves are read-only
// fields: a script reads through them and writes their fields and elements. Views follow
// the context: after a callback replaces `Our` or `OurAttack`, a view the script still holds
// reads and writes the new record. `skills`, `status` and `prop` work as arrays (push, pop,
// splice, ... lengthen and shorten the caller's list); a skill is assigned from an object
// with skill fields, `status` and `prop` elements wrap to signed 8 bits.
#pragma once
#include "modules/config/model/boss_hook_context.h"
#include "platform/script/record_view.h"

namespace model {

// A live view of `ctx` in the current realm, valid while `scope` lives (null for nullptr).
bool BossHookActionContextView(JSContext* cx, script::ViewScope& scope, BossHookActionContext* ctx,
                               JS::MutableHandleValue out);

}  // namespace model
