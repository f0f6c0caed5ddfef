# The persistence core: IModel, Model, InitDB, getDBbyModel, CreateTable and migration runs.
add_library(kwil_persistence STATIC model.cpp persistence.cpp)
target_link_libraries(kwil_persistence PUBLIC kwil_base kwil_kwildb kwil_database kwil_orm kwil_values kwil_core)
