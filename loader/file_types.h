// The loader's file analysers: for a data (".sdt") or setup (".set") file of a
// program family, the model name (also the base of the program's DDE service
// name), the model's argument suffix (what follows "-s" or "-h" on the
// program's command line) and the number of modules the file describes.
//
// model must hold kModelNameSize bytes, suffix kModelSuffixSize. Every
// failure is -1 and shows nothing; the caller reports it. Every field of a
// file is read only where the file really holds it: a short record or
// section counts as "field missing".
#pragma once

namespace qv {

// Photon-counting files: the module model number (from the model table), or
// -1; variant receives the variant number on success.
int get_zpn_type(const char* path, char* model, char* suffix, int* count, int* variant);
// Scaler, KFB, JWK, VKL and USB detector-control files: 0, or -1.
int get_trv_type(const char* path, char* model, char* suffix, int* count);
int get_kfb_type(const char* path, char* model, char* suffix, int* count);
int get_jwk_type(const char* path, char* model, char* suffix, int* count);
int get_vkl_type(const char* path, char* model, char* suffix, int* count);
int get_rfz_type(const char* path, char* model, char* suffix, int* count);
// Detector-control program setup files: 0, or -1; the fourth argument is not
// used (no count is written).
int get_grt_type(const char* path, char* model, char* suffix, int* unused);

}  // namespace qv
