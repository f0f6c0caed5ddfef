#include "modules/dict/model/registrations.h"

namespace dict {
namespace {

// One step per registration; the dictionary tables join this list in order.
const startup::Step kRegistrations[] = {
    {"dict", [] {}},
};

}  // namespace

std::span<const startup::Step> TableRegistrations() { return kRegistrations; }

}  // namespace dict
