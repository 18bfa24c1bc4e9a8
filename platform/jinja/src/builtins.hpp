/*
 * Declares the registration calls with which an Environment loads its built-in names.
 */
#pragma once

namespace platform::jinja {
class Environment;
void add_builtin_filters(Environment& env);
void add_builtin_tests(Environment& env);
void add_builtin_globals(Environment& env);
}  // namespace platform::jinja
