# The registry keeps the hive in SQLite (Debian's libsqlite3-dev).
find_package(SQLite3 REQUIRED)
target_link_libraries(orvikwin32 PRIVATE SQLite::SQLite3)
