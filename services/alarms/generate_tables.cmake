cmake_minimum_required(VERSION 3.25)
# Writes the alarm tables' SQL (python/qvl/alarm_tables.sql) as one C++ string.
# Run as: cmake -DIN=alarm_tables.sql -DOUT=alarm_tables_sql.h -P this
file(READ ${IN} sql)
if(sql MATCHES "\\)sql\"")
  message(FATAL_ERROR "alarm_tables.sql: holds the string's end marker")
endif()
set(body "// Made by the build from python/qvl/alarm_tables.sql; edit that file, not this one.\n#pragma once\n\nnamespace qvl::alarms {\n\ninline constexpr const char *kSchemaSql = R\"sql(${sql})sql\";\n\n} // namespace qvl::alarms\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
