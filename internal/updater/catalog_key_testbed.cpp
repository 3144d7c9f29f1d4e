// Testing builds trust the key the testbed server signs its catalog with.

#include "internal/updater/catalog.h"

#include "testbed_keys.h"

namespace updater {

std::string_view CatalogPublicKeyHex()
{
    return HALCYRA_TEST_CATALOG_PUBLIC_KEY;
}

} // namespace updater
