/*
 * Checks FileError by itself and as the payload of an AppError. A table fixes the kind, display
 * text, debug text and presence of a cause for its variants, and a second test sends a storage
 * failure up through two layers and then unpacks it again.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace common::error {
namespace {

using storage::store::StoreError;

// One expected rendering of a file error. has_cause is true where the variant wraps another error,
// and false where it holds only an identifier or nothing at all.
struct FileCase {
    const char* name;
    FileError error;
    FileError::Kind kind;
    std::string display;
    std::string debug;
    bool has_cause;
};

TEST(FileError, has_fixed_messages_and_a_diagnostic_form) {
    // Display adds one prefix per wrapped error, while debug shows the nesting itself. The persist
    // row therefore names PersistError twice in its debug text: once for the variant and once for
    // the wrapped type.
    const FileCase cases[] = {
        {"not found", FileError::file_not_found("abc"), FileError::Kind::FileNotFound, "File not found for UUID: abc",
         "FileNotFound(\"abc\")", false},
        {"io", std::make_error_code(std::errc::no_such_file_or_directory), FileError::Kind::Io,
         "IO error occurred: No such file or directory (os error 2)",
         "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })", true},
        {"duplicate", FileError::duplicate_file("ff00"), FileError::Kind::DuplicateFile,
         "Duplicate file detected with SHA256: ff00", "DuplicateFile(\"ff00\")", false},
        {"surreal", platform::surreal::Error{"no table"}, FileError::Kind::SurrealError, "SurrealDB error: no table",
         "SurrealError(" + platform::surreal::Error{"no table"}.debug() + ")", true},
        {"persist", PersistError{IoError::other("cross-device")}, FileError::Kind::PersistError,
         "Failed to persist file: cross-device", "PersistError(PersistError(Custom { kind: Other, error: \"cross-device\" }))",
         true},
        {"missing name", FileError::missing_file_name(), FileError::Kind::MissingFileName,
         "File name missing in metadata", "MissingFileName", false},
        {"object store", StoreError::generic("Unable to create directory /x: denied"), FileError::Kind::ObjectStore,
         "Object store error: Generic LocalFileSystem error: Unable to create directory /x: denied",
         "ObjectStore(Generic { store: \"LocalFileSystem\", source: \"Unable to create directory /x: denied\" })", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.cause().has_value(), c.has_cause);
    }
}

// Each lambda stands for one layer, and each return converts the error by one step: StoreError to
// FileError, then FileError to AppError. The display text collects a prefix at both steps, "File
// error: " and then "Object store error: ", ahead of the storage message.
TEST(FileError, wraps_into_app_error_file) {
    auto store_step = []() -> std::expected<void, StoreError> {
        return std::unexpected(StoreError::not_found("u/f/a.txt", std::make_error_code(std::errc::no_such_file_or_directory)));
    };
    auto file_step = [&]() -> std::expected<void, FileError> {
        auto stored = store_step();
        if (!stored) return std::unexpected(stored.error());
        return {};
    };
    auto app_step = [&]() -> Result<void> {
        auto filed = file_step();
        if (!filed) return std::unexpected(filed.error());
        return {};
    };
    auto result = app_step();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "File error: Object store error: Object at location u/f/a.txt not found: No such file or directory "
              "(os error 2)");
    ASSERT_TRUE(result.error().cause());
    // Unwrapping runs in the opposite order: the cause of the AppError is the FileError, whose
    // payload is the StoreError. The kind must still be NotFound, so callers can branch on it
    // without parsing text.
    const FileError* file = result.error().cause()->get<FileError>();
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->payload<StoreError>(), nullptr);
    EXPECT_EQ(file->payload<StoreError>()->kind, StoreError::Kind::NotFound);
}

}  // namespace
}  // namespace common::error
