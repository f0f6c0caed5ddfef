/*
 * Keeps the dictionary tables in one constant array from which both accessors draw, so the data
 * and the start-up steps share one order.
 */
#include "modules/dict/model/registrations.h"

#include <vector>

#include "modules/dict/model/dict.h"

namespace dict {
namespace {

constexpr kwil::TableRegistration kRegistrations[] = {
    kwil::RegistrationOf<DictInfo>(),  // dict_info
    kwil::RegistrationOf<DictType>(),  // dict_type
};

}  // namespace

std::span<const kwil::TableRegistration> Registrations() { return kRegistrations; }

std::span<const startup::Step> TableRegistrations() {
  // Static, so the returned span keeps pointing at live steps.
  static const std::vector<startup::Step> kSteps = kwil::StepsOf("dict", kRegistrations);
  return kSteps;
}

}  // namespace dict
