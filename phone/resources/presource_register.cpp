// The archives the build packs (gen_resources.py) register themselves here.
#include "base/qzc/os/initdata.h"
#include "phone/resources/presource.h"

// Only the addresses matter: end lies one past the last byte, so end minus begin is the image
// size.
extern "C" const unsigned char presource_image_wavs_begin[], presource_image_wavs_end[];
extern "C" const unsigned char presource_image_images_begin[], presource_image_images_end[];

// Records the image only; presource_load_archives must run before "wavs" can be opened. The order
// of the two entries is irrelevant, as lookup goes by name.
QZ_INITDATA(presource_register_wavs) {
  presource_archive_register("wavs", presource_image_wavs_begin,
                             (uint64_t)(presource_image_wavs_end - presource_image_wavs_begin));
}

QZ_INITDATA(presource_register_images) {
  presource_archive_register("images", presource_image_images_begin,
                             (uint64_t)(presource_image_images_end - presource_image_images_begin));
}
