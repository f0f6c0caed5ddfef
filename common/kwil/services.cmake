# kwil_core: the framework's shared values and its three start-up steps.
add_library(kwil_core STATIC kwil.cpp runtime.cpp services.cpp)
target_link_libraries(kwil_core PUBLIC
  kwil_base kwil_config kwil_kwilconfig kwil_log kwil_cache kwil_redis kwil_cron kwil_timer
  kwil_filter kwil_i18n kwil_uid kwil_utils)
