/* The engine's argument list, built from the launcher's own command line. */
#pragma once

/* Fills list (argc + 3 entries, owned by the caller) with the two fixed
 * options, argv[1] .. argv[argc - 1] and the developer credential option,
 * then a null entry; hands back the credential text for the caller to free
 * once the engine is gone. Returns argc + 2, or -1 when a buffer cannot be
 * allocated (nothing is then left allocated). */
int build_engine_arguments(int argc, char **argv, const char **list, char **credential_text);
