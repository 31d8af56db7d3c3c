/*
 * The C interface of the soft module libKelvoSkfScm: the GM/T 0016 SKF
 * functions and the module's four extensions (SKF_Config, SKF_CreateDev,
 * SKF_SaveDynamicInfo, SKF_GetDynamicInfo). Every function returns an SKF
 * result code (skf/skf_types.h).
 *
 * This header is all a caller needs. A caller that loads the module (or a
 * hardware token's library) by name resolves each function with dlsym and
 * holds it as PFN_<name>, the type of a pointer to that function:
 *
 *   auto connect = reinterpret_cast<PFN_SKF_ConnectDev>(dlsym(lib, "SKF_ConnectDev"));
 */
#ifndef KELVO_SKF_H
#define KELVO_SKF_H

#include "skf/skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a function of the module's C interface (the module builds with
 * hidden visibility and exports exactly these). */
#define SKF_EXPORT __attribute__((visibility("default")))

/* One export: its prototype and PFN_<name>. */
#define SKF_FUNCTION(name, params) \
  SKF_EXPORT ULONG name params;    \
  typedef ULONG(*PFN_##name) params

/* SKF_Config types. */
enum SkfConfigType { SKF_CONFIG_LOG_DIR = 0, SKF_CONFIG_DATA_PREFIX = 1, SKF_CONFIG_LOG_LEVEL = 2 };

/* Expands to an exported prototype of SKF_Config plus the typedef PFN_SKF_Config, the pointer type
   a caller casts dlsym's result to. Every entry below follows this pattern, so one SKF_FUNCTION
   line declares the export and its PFN type together. Here, type takes a SkfConfigType value and
   data points at length bytes of that setting. */
SKF_FUNCTION(SKF_Config, (int type, const void *data, ULONG length));
/* It is declared on plain HANDLE, the same type the session key, hash, MAC and agreement handles
   below are given out as. */
SKF_FUNCTION(SKF_CloseHandle, (HANDLE hHandle));
SKF_FUNCTION(SKF_EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG *pulSize));
/* A module extension that makes a device by name. The name travels as a non-const LPSTR like every
   other name argument here, though nothing in the signature asks the callee to write to it. */
SKF_FUNCTION(SKF_CreateDev, (LPSTR szName));
/* The DEVHANDLE written to *phDev is what every hDev parameter below takes. Because all handle
   typedefs alias void *, passing an application or container handle in its place still compiles.
   The module rejects it at run time instead: devOf finds no device and the call returns
   SAR_INVALIDHANDLEERR. */
SKF_FUNCTION(SKF_ConnectDev, (LPSTR szName, DEVHANDLE *phDev));
SKF_FUNCTION(SKF_DisConnectDev, (DEVHANDLE hDev));
SKF_FUNCTION(SKF_GetDevState, (LPSTR szDevName, ULONG *pulDevState));
SKF_FUNCTION(SKF_GetDevInfo, (DEVHANDLE hDev, DEVINFO *pDevInfo));
SKF_FUNCTION(SKF_SetLabel, (DEVHANDLE hDev, LPSTR szLabel));
/* Has no output length: pbData must already hold as many bytes as were saved under this key, so
   the caller has to keep the ulDataLen it passed to SKF_SaveDynamicInfo. */
SKF_FUNCTION(SKF_GetDynamicInfo, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulKeyLen, BYTE *pbData));
SKF_FUNCTION(SKF_SaveDynamicInfo, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulKeyLen, BYTE *pbData, ULONG ulDataLen));
SKF_FUNCTION(SKF_GenRandom, (DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen));
SKF_FUNCTION(SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut));
SKF_FUNCTION(SKF_UnlockDev, (DEVHANDLE hDev));
/* pulDataLen is in and out: it carries pbData's capacity in and the response length back. */
SKF_FUNCTION(SKF_Transmit, (DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen));
SKF_FUNCTION(SKF_WaitForDevEvent, (LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent));
/* Takes no argument, so it names no particular device or wait. */
SKF_FUNCTION(SKF_CancelWaitForDevEvent, (void));
SKF_FUNCTION(SKF_DevAuth, (DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen));
SKF_FUNCTION(SKF_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen));
/* A name passes only with 1 to kAppNameMax ASCII letters, and each PIN only as exactly
   db::kPinLength decimal digits. dwCreateFileRights must be one of the three rights values, and
   the retry counts are taken as given. On success the new application is already open through
   *phApplication. */
SKF_FUNCTION(SKF_CreateApplication,
             (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin,
              DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION *phApplication));
SKF_FUNCTION(SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize));
SKF_FUNCTION(SKF_DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName));
SKF_FUNCTION(SKF_OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication));
SKF_FUNCTION(SKF_CloseApplication, (HAPPLICATION hApplication));
/* ulPINType is 0 for the administrator and 1 for the user. *pulRetryCount is written on failure as
   well: 0 when the role is locked, or the tries left after a wrong PIN. */
SKF_FUNCTION(SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount));
SKF_FUNCTION(SKF_ChangePIN,
             (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG *pulRetryCount));
/* Answers only after a PIN of at least this role was verified on the same application object,
   otherwise SAR_FAIL. */
SKF_FUNCTION(SKF_GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                              ULONG *pulRemainRetryCount, BOOL *pbDefaultPin));
/* On success the user PIN gets a retry limit of 5, and *pulRetryCount reports 5, whatever limit
   the application was created with. */
SKF_FUNCTION(SKF_UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount));
/* Drops the login of the application object, and so of every handle opened on the same
   application. */
SKF_FUNCTION(SKF_ClearSecureState, (HAPPLICATION hApplication));
SKF_FUNCTION(SKF_CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer));
SKF_FUNCTION(SKF_DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName));
SKF_FUNCTION(SKF_OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer));
SKF_FUNCTION(SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize));
SKF_FUNCTION(SKF_CloseContainer, (HCONTAINER hContainer));
SKF_FUNCTION(SKF_GetContainerType, (HCONTAINER hContainer, ULONG *pulContainerType));
SKF_FUNCTION(SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob));
SKF_FUNCTION(SKF_ImportECCKeyPair, (HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob));
/* ECCPUBLICKEYBLOB packs to 132 bytes: BitLen in bytes 0–3, X in 4–67 and Y in 68–131. For a
   256-bit key, X fills bytes 36–67 and Y fills bytes 100–131. */
SKF_FUNCTION(SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen));
SKF_FUNCTION(SKF_ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen));
SKF_FUNCTION(SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen));
/* ECCSIGNATUREBLOB is 128 bytes. For a 256-bit curve, r sits in bytes 32–63 and s in bytes 96–127. */
SKF_FUNCTION(SKF_ECCSignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature));
SKF_FUNCTION(SKF_ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                             PECCSIGNATUREBLOB pSignature));
/* The private key comes from the caller. The blob is 68 bytes, and a 256-bit key fills bytes
   36–67. */
SKF_FUNCTION(SKF_ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature));
SKF_FUNCTION(SKF_ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                                PECCSIGNATUREBLOB pSignature));
/* pCipherText must be sized for its variable tail. SM2 ciphertext is as long as the plaintext, so
   20 plaintext bytes give CipherLen 20, and by the 165 + CipherLen count that is 185 bytes. */
SKF_FUNCTION(SKF_ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                                 ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText));
SKF_FUNCTION(SKF_ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                                 BYTE *pbPlainText, ULONG *pulPlainTextLen));
/* pData receives the new session key wrapped under pPubKey. *phSessionKey is a HANDLE for the
   encryption functions below. */
SKF_FUNCTION(SKF_ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                                       PECCCIPHERBLOB pData, HANDLE *phSessionKey));
SKF_FUNCTION(SKF_ImportSessionKey,
             (HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey));
SKF_FUNCTION(SKF_GenerateAgreementDataWithECC,
             (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
              HANDLE *phAgreementHandle));
/* hContainer is typed HANDLE here, not HCONTAINER. Both alias void *, so callers see no
   difference. */
SKF_FUNCTION(SKF_GenerateAgreementDataAndKeyWithECC,
             (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
              ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
              ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle));
/* Closes the agreement: hAgreementHandle is the handle SKF_GenerateAgreementDataWithECC gave the
   initiating side. */
SKF_FUNCTION(SKF_GenerateKeyWithECC,
             (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
              BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle));
SKF_FUNCTION(SKF_CreateFile,
             (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights));
SKF_FUNCTION(SKF_DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName));
SKF_FUNCTION(SKF_EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize));
SKF_FUNCTION(SKF_GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo));
SKF_FUNCTION(SKF_ReadFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData,
                            ULONG *pulOutLen));
SKF_FUNCTION(SKF_WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize));
/* pbKey has no length: the algorithm fixes it, 16 bytes for the SM4 identifiers. */
SKF_FUNCTION(SKF_SetSymmKey, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey));
/* BLOCKCIPHERPARAM is passed by value, 44 packed bytes, with IVLen at most MAX_IV_LEN (32). An
   Init call must precede Encrypt or the Update/Final pair on the same hKey. */
SKF_FUNCTION(SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam));
SKF_FUNCTION(SKF_Encrypt, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen));
SKF_FUNCTION(SKF_EncryptUpdate,
             (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen));
SKF_FUNCTION(SKF_EncryptFinal, (HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen));
SKF_FUNCTION(SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam));
SKF_FUNCTION(SKF_Decrypt, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen));
SKF_FUNCTION(SKF_DecryptUpdate,
             (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen));
SKF_FUNCTION(SKF_DecryptFinal, (HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen));
/* Unlike EncryptInit, it takes the parameters by pointer and returns a separate MAC handle that
   the MAC calls use. */
SKF_FUNCTION(SKF_MacInit, (HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac));
SKF_FUNCTION(SKF_Mac, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen));
SKF_FUNCTION(SKF_MacUpdate, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen));
SKF_FUNCTION(SKF_MacFinal, (HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen));
/* pPubKey, pbID and ulIDLen carry a signer's key and identity, for SM3 digests that are to feed an
   SM2 signature. */
SKF_FUNCTION(SKF_DigestInit,
             (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, BYTE *pbID, ULONG ulIDLen, HANDLE *phHash));
SKF_FUNCTION(SKF_Digest, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen));
SKF_FUNCTION(SKF_DigestUpdate, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen));
SKF_FUNCTION(SKF_DigestFinal, (HANDLE hHash, BYTE *pbHashData, ULONG *pulHashLen));

#ifdef __cplusplus
}
#endif

#endif
