#pragma once
// The system's error types, one header each under common/error/: AppError (with common::Result),
// FileError and their payloads.

#include "common/error/app_error.hpp"
#include "common/error/error_ref.hpp"
#include "common/error/file_error.hpp"
#include "common/error/general_error.hpp"
#include "common/error/io_error.hpp"
#include "common/error/join_error.hpp"
#include "common/error/persist_error.hpp"
#include "common/error/readability_error.hpp"
