/*
 * Keeps the configuration tables in one constant array and hands that array out in two forms.
 * Registrations gives a view of the array itself, while TableRegistrations gives the start-up
 * steps that kwil::StepsOf builds from it. Both forms therefore share one order, and a record
 * added to the array shows up in both.
 */
#include "modules/config/model/registrations.h"

#include <vector>

#include "modules/config/model/boss.h"
#include "modules/config/model/map.h"
#include "modules/config/model/pet.h"
#include "modules/config/model/reward.h"
#include "modules/config/model/server.h"
#include "modules/config/model/tower.h"

namespace model {
namespace {

using kwil::RegistrationOf;

// The order is fixed: tables are created and migrated in it.
constexpr kwil::TableRegistration kRegistrations[] = {
    RegistrationOf<PetBaseConfig>(),            // config_boss_melee
    RegistrationOf<PlayerPetSpecialEffect>(),   // config_boss_effect
    RegistrationOf<BossConfig>(),               // config_boss
    RegistrationOf<CDKConfig>(),                // config_gift_cdk
    RegistrationOf<Egg>(),                      // config_egg
    RegistrationOf<FightRule>(),                // config_fight_rule
    RegistrationOf<PetFusionMaterial>(),        // config_fusion_material
    RegistrationOf<PetFusion>(),                // config_fusion_pet
    RegistrationOf<ItemGift>(),                 // config_gift_item
    RegistrationOf<MapConfig>(),                // config_map
    RegistrationOf<MapModel>(),                 // config_map_model
    RegistrationOf<MapConfig>(),                // config_map again: finds it made
    RegistrationOf<MapNode>(),                  // config_map_node
    RegistrationOf<MapPit>(),                   // config_map_pit
    RegistrationOf<PetReward>(),                // config_gift_pet
    RegistrationOf<ServerList>(),               // server_list
    RegistrationOf<ServerShow>(),               // server_show
    RegistrationOf<ColorfulSkin>(),             // config_shiny
    RegistrationOf<ShopConfig>(),               // config_shop
    RegistrationOf<SignIn>(),                   // config_sign_in
    RegistrationOf<TaskConfig>(),               // config_task
    RegistrationOf<Tower1Config>(),             // config_tower_1
    RegistrationOf<Tower110Config>(),           // config_tower_110
    RegistrationOf<Tower500Config>(),           // config_tower_500
    RegistrationOf<Tower600Config>(),           // config_tower_600
    RegistrationOf<MineralCollectionConfig>(),  // config_talk
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run and the caller owns
// nothing.
std::span<const kwil::TableRegistration> Registrations() { return kRegistrations; }

// The steps are built from the array on the first call and kept; later calls return a view of the
// same vector.
std::span<const startup::Step> TableRegistrations() {
  // A function-local static is initialized once, even when several threads make the first call
  // together. It must stay static: the function returns a span, which would dangle if the vector
  // were an ordinary local.
  static const std::vector<startup::Step> kSteps = kwil::StepsOf("model", kRegistrations);
  return kSteps;
}

}  // namespace model
