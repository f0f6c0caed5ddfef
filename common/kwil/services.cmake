# kwil_values: the plain shared values (settings record, connections by group, registries).
add_library(kwil_values STATIC settings.cpp connections.cpp registries.cpp)
target_link_libraries(kwil_values PUBLIC kwil_base kwil_kwilconfig)

# kwil_core: the shared services and the framework's three start-up steps.
add_library(kwil_core STATIC kwil.cpp runtime.cpp services.cpp)
target_link_libraries(kwil_core PUBLIC
  kwil_values kwil_base kwil_config kwil_kwilconfig kwil_log kwil_cache kwil_redis kwil_cron
  kwil_timer kwil_filter kwil_i18n kwil_uid kwil_utils)
