// The settings-file, schema and server-list XML handlers: env.xml, settings
// files, schema files and their list, server lists and environment
// descriptions as whole texts between clients and the configuration store.
// Requests layer: calls the handler conventions, the configuration store, the
// logon settings, the wire primitives, the directory listing and the log.
#pragma once

#include <cstddef>
#include <string>

struct Request;

// ---- Handlers (each given its request) ---------------------------------------

int IPSetApplicationSchemaVersion(Request& rq);  // 6642
int IPGetApplicationSchema(Request& rq);         // 6643
int IPGetSchemaList(Request& rq);                // 6644
int IPGetMasterEnvXML(Request& rq);              // 6645
int IPGetEnvAppXML(Request& rq);                 // 6646
int IPSetEnvAppXML(Request& rq);                 // 6647
int IPSetApplicationSchema(Request& rq);         // 6653
int IPGetEnvDescription(Request& rq);            // 6656
int IPSetEnvDescription(Request& rq);            // 6657
int IPGetAppServerListXML(Request& rq);          // 6675
int IPSetAppServerListXML(Request& rq);          // 6676

// ---- The schema list ---------------------------------------------------------------

// The list stops after the name that takes its text past this many bytes.
constexpr size_t kSchemaListLimit = 32000;

// The schema names of the directory `schemasDir` (ending in '/'): every
// regular file (a symbolic link to one included, as stat sees it) whose name ends in ".xsd"
// exactly, holds no control byte and is more than the suffix, without that
// suffix and followed by "\n", in the order the directory gives them, up to
// and including the name that passes kSchemaListLimit. A directory that
// cannot be read gives the empty text.
std::string BuildSchemaList(const std::string& schemasDir);
