// The configuration handlers: environment and application name lists, an
// application, a parameter node or tree as a transport block, setting and
// deleting settings, adding and deleting environments and applications.
// Requests layer: calls the handler conventions (rights, reads, replies), the
// configuration store (model, settings API, blocks, server lists) and the wire.
#pragma once

#include <optional>
#include <string>

struct Request;

// ---- Handlers reached through the message table (each given its request) ----

int IPGetEnvNameList(Request& rq);               // 6614
int IPAddEnvironment(Request& rq);               // 6615
int IPAddApplicationToEnvironment(Request& rq);  // 6616
int IPGetApp(Request& rq);                       // 6617
int IPGetAppNameListForEnv(Request& rq);         // 6618
int IPSetParamValueFromString(Request& rq);      // 6619
int IPGetParamTreeNode(Request& rq);             // 6620
int IPDeleteSetting(Request& rq);                // 6621
int IPGetParamTree(Request& rq);                 // 6622
int IPDeleteApplication(Request& rq);            // 6623
int IPDeleteEnvironment(Request& rq);            // 6624

// ---- Handlers no message reaches (offered for completeness) ------------------

int IPAddSetting(Request& rq);
int IPIncrementParamValue(Request& rq);


