// The schema of korvo-backend's PostgreSQL database and its migrations. The
// database records the version it is at; a backend creates or migrates it
// on start (processes starting together take turns under an advisory lock)
// and refuses a database newer than it understands, so an older backend
// never writes into a layout it does not know.
#pragma once

#include "backend/pg.h"
#include "base/error.h"

namespace korvo::backend {

// The version this build writes.
inline constexpr int kPgSchemaVersion = 4;

// Brings the database to `target` (at most kPgSchemaVersion), creating it
// from nothing when empty. Fails when the database is at a newer version than
// kPgSchemaVersion.
Result<void> migrate_postgres(PgPool& pool, int target = kPgSchemaVersion);

// The version the database is at; 0 when it has no korvo-backend schema.
Result<int> postgres_schema_version(PgPool& pool);

}  // namespace korvo::backend
