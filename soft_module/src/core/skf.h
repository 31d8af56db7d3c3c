/*
 * The C interface of the soft module: the GM/T 0016 SKF functions and the
 * module's four extensions (SKF_Config, SKF_CreateDev, SKF_SaveDynamicInfo,
 * SKF_GetDynamicInfo). Every function returns an SKF result code.
 */
#ifndef KELVO_SKF_H
#define KELVO_SKF_H

#include "core/skf_types.h"

/* SKF_Config types. */
enum SkfConfigType { SKF_CONFIG_LOG_DIR = 0, SKF_CONFIG_DATA_PREFIX = 1, SKF_CONFIG_LOG_LEVEL = 2 };

/* Configures the module itself rather than a device: type is one of SkfConfigType (log directory,
   data prefix, log level), and data points to length bytes of the value for that setting. */
SKF_EXPORT ULONG SKF_Config(int type, const void *data, ULONG length);
/* Releases a handle that is not a device, application or container handle, such as a session key,
   hash or MAC handle; those three kinds have their own close functions below. */
SKF_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle);
/* Fills szNameList with device names under the GM/T 0016 name-list rule: each name ends in a NUL
   and the list ends in one more NUL. *pulSize is the buffer size going in and the list's length
   coming out. With a null list, only the needed length is returned. */
SKF_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
/* Makes a new device under szName before any connect. It is one of the module's four extensions,
   so no GM/T 0016 application expects it. */
SKF_EXPORT ULONG SKF_CreateDev(LPSTR szName);
/* Per db/device_check.h, answers SAR_DB_DAMAGED only when two fresh read-only connections both
   judge the device database damaged. A file this build cannot read at all is reported some other
   way. */
SKF_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
SKF_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev);
SKF_EXPORT ULONG SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
SKF_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
SKF_EXPORT ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
/* Takes no output length: nothing in this signature bounds what is written to pbData, so sizing
   the buffer is left to the caller. */
SKF_EXPORT ULONG SKF_GetDynamicInfo(DEVHANDLE hDev, BYTE *pbKey, ULONG ulKeyLen, BYTE *pbData);
/* The counterpart of SKF_GetDynamicInfo, keyed by the same pbKey/ulKeyLen bytes; ulDataLen gives
   the length of pbData to store. */
SKF_EXPORT ULONG SKF_SaveDynamicInfo(DEVHANDLE hDev, BYTE *pbKey, ULONG ulKeyLen, BYTE *pbData, ULONG ulDataLen);
SKF_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);
SKF_EXPORT ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_EXPORT ULONG SKF_UnlockDev(DEVHANDLE hDev);
/* *pulDataLen is the size of pbData going in and the response length coming out. */
SKF_EXPORT ULONG SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen);
SKF_EXPORT ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
SKF_EXPORT ULONG SKF_CancelWaitForDevEvent(void);
SKF_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
SKF_EXPORT ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
SKF_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION * phApplication);
/* Application names come back in the same double-NUL name-list form and with the same *pulSize
   rule as SKF_EnumDev. */
SKF_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG * pulSize);
SKF_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION * phApplication);
SKF_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication);
/* ulPINType selects the administrator or the user PIN. *pulRetryCount reports the retries still
   left, which matters most when verification fails. */
SKF_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG * pulRetryCount);
SKF_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG * pulRetryCount);
SKF_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG * pulMaxRetryCount, ULONG * pulRemainRetryCount, BOOL * pbDefaultPin);
/* Needs the administrator PIN to set a new user PIN, which clears the user PIN's lock. */
SKF_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG * pulRetryCount);
SKF_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication);
SKF_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER * phContainer);
SKF_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER * phContainer);
/* Container names use the same name-list form and *pulSize rule as SKF_EnumDev. */
SKF_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG * pulSize);
SKF_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer);
SKF_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG * pulContainerType);
SKF_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pBlob);
SKF_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
SKF_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbBlob, ULONG * pulBlobLen);
SKF_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbCert, ULONG ulCertLen);
SKF_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbCert, ULONG * pulCertLen);
SKF_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE * pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB * pECCPubKeyBlob, BYTE * pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB * pECCPriKeyBlob, BYTE * pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB * pECCPubKeyBlob, BYTE * pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB * pECCPubKeyBlob, BYTE * pbPlainText, ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
/* *pulPlainTextLen is the plaintext buffer size going in and the decrypted length coming out. */
SKF_EXPORT ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB * pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE * pbPlainText, ULONG * pulPlainTextLen);
/* pData is a variable-length ECCCIPHERBLOB, so the caller must give it room for every cipher byte
   past the single Cipher byte that is declared. */
SKF_EXPORT ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pPubKey, PECCCIPHERBLOB pData, HANDLE * phSessionKey);
SKF_EXPORT ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE * pbWrapedData, ULONG ulWrapedLen, HANDLE * phKey);
SKF_EXPORT ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pTempECCPubKeyBlob, BYTE * pbID, ULONG ulIDLen, HANDLE * phAgreementHandle);
SKF_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB * pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB * pTempECCPubKeyBlob, BYTE * pbID, ULONG ulIDLen, BYTE * pbSponsorID, ULONG ulSponsorIDLen, HANDLE * phKeyHandle);
SKF_EXPORT ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB * pECCPubKeyBlob, ECCPUBLICKEYBLOB * pTempECCPubKeyBlob, BYTE * pbID, ULONG ulIDLen, HANDLE * phKeyHandle);
SKF_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights);
SKF_EXPORT ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
/* File names use the same name-list form and *pulSize rule as SKF_EnumDev. */
SKF_EXPORT ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG * pulSize);
SKF_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE * pFileInfo);
SKF_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE * pbOutData, ULONG * pulOutLen);
/* Writes ulSize bytes starting at ulOffset into a file that SKF_CreateFile already made with a
   fixed ulFileSize. */
SKF_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE * pbData, ULONG ulSize);
SKF_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE * pbKey, ULONG ulAlgID, HANDLE * phKey);
/* Takes the BLOCKCIPHERPARAM by value, unlike SKF_MacInit's pointer, so the whole struct, IV
   included, is copied at the call. Either SKF_Encrypt is called once, or SKF_EncryptUpdate is
   called repeatedly and then SKF_EncryptFinal. */
SKF_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE * pbData, ULONG ulDataLen, BYTE * pbEncryptedData, ULONG * pulEncryptedLen);
SKF_EXPORT ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE * pbData, ULONG ulDataLen, BYTE * pbEncryptedData, ULONG * pulEncryptedLen);
SKF_EXPORT ULONG SKF_EncryptFinal(HANDLE hKey, BYTE * pbEncryptedData, ULONG * pulEncryptedDataLen);
/* Follows the same order as encryption: init, then either one SKF_Decrypt call or updates ending
   in SKF_DecryptFinal. */
SKF_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE * pbEncryptedData, ULONG ulEncryptedLen, BYTE * pbData, ULONG * pulDataLen);
SKF_EXPORT ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE * pbEncryptedData, ULONG ulEncryptedLen, BYTE * pbData, ULONG * pulDataLen);
SKF_EXPORT ULONG SKF_DecryptFinal(HANDLE hKey, BYTE * pbDecryptedData, ULONG * pulDecryptedDataLen);
/* Unlike the cipher inits, this returns a separate MAC handle in *phMac, and the MAC calls take
   that handle rather than hKey. */
SKF_EXPORT ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM * pMacParam, HANDLE * phMac);
SKF_EXPORT ULONG SKF_Mac(HANDLE hMac, BYTE * pbData, ULONG ulDataLen, BYTE * pbMacData, ULONG * pulMacLen);
SKF_EXPORT ULONG SKF_MacUpdate(HANDLE hMac, BYTE * pbData, ULONG ulDataLen);
SKF_EXPORT ULONG SKF_MacFinal(HANDLE hMac, BYTE * pbMacData, ULONG * pulMacDataLen);
/* Under GM/T 0016, a non-null pPubKey with the SM3 algorithm folds the signer's public key and
   pbID into the hash first, as an SM2 signature needs. With a null pPubKey, the data is hashed
   alone. */
SKF_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, BYTE *pbID, ULONG ulIDLen, HANDLE *phHash);
/* A single call that hashes a whole message, in place of SKF_DigestUpdate calls followed by
   SKF_DigestFinal on the same hHash. */
SKF_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen);
SKF_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
SKF_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE *pbHashData, ULONG *pulHashLen);

#endif
