#include "modules/config/model/registrations.h"

namespace model {
namespace {

// One step per registration; the configuration tables join this list in order.
const startup::Step kRegistrations[] = {
    {"model", [] {}},
};

}  // namespace

std::span<const startup::Step> TableRegistrations() { return kRegistrations; }

}  // namespace model
