// Exports of the soft module that are not built yet. Each answers "not
// supported" so that the library already carries its whole interface; an
// entry leaves this file when its real implementation lands.
#include "skf_types_pending.h"

namespace {
constexpr ULONG kNotSupported = 0x0A000003;
}

extern "C" {

// Applications and PINs.
__attribute__((visibility("default"))) ULONG SKF_CreateApplication(DEVHANDLE /*hDev*/, LPSTR /*szAppName*/, LPSTR /*szAdminPin*/, DWORD /*dwAdminPinRetryCount*/, LPSTR /*szUserPin*/, DWORD /*dwUserPinRetryCount*/, DWORD /*dwCreateFileRights*/, HAPPLICATION * /*phApplication*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_EnumApplication(DEVHANDLE /*hDev*/, LPSTR /*szAppName*/, ULONG * /*pulSize*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_DeleteApplication(DEVHANDLE /*hDev*/, LPSTR /*szAppName*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_OpenApplication(DEVHANDLE /*hDev*/, LPSTR /*szAppName*/, HAPPLICATION * /*phApplication*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_CloseApplication(HAPPLICATION /*hApplication*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_VerifyPIN(HAPPLICATION /*hApplication*/, ULONG /*ulPINType*/, LPSTR /*szPIN*/, ULONG * /*pulRetryCount*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ChangePIN(HAPPLICATION /*hApplication*/, ULONG /*ulPINType*/, LPSTR /*szOldPin*/, LPSTR /*szNewPin*/, ULONG * /*pulRetryCount*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_GetPINInfo(HAPPLICATION /*hApplication*/, ULONG /*ulPINType*/, ULONG * /*pulMaxRetryCount*/, ULONG * /*pulRemainRetryCount*/, BOOL * /*pbDefaultPin*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_UnblockPIN(HAPPLICATION /*hApplication*/, LPSTR /*szAdminPIN*/, LPSTR /*szNewUserPIN*/, ULONG * /*pulRetryCount*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ClearSecureState(HAPPLICATION /*hApplication*/) { return kNotSupported; }

// Containers and SM2 keys.
__attribute__((visibility("default"))) ULONG SKF_CreateContainer(HAPPLICATION /*hApplication*/, LPSTR /*szContainerName*/, HCONTAINER * /*phContainer*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_DeleteContainer(HAPPLICATION /*hApplication*/, LPSTR /*szContainerName*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_OpenContainer(HAPPLICATION /*hApplication*/, LPSTR /*szContainerName*/, HCONTAINER * /*phContainer*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_EnumContainer(HAPPLICATION /*hApplication*/, LPSTR /*szContainerName*/, ULONG * /*pulSize*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_CloseContainer(HCONTAINER /*hContainer*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_GetContainerType(HCONTAINER /*hContainer*/, ULONG * /*pulContainerType*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_GenECCKeyPair(HCONTAINER /*hContainer*/, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB * /*pBlob*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ImportECCKeyPair(HCONTAINER /*hContainer*/, PENVELOPEDKEYBLOB /*pEnvelopedKeyBlob*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ExportPublicKey(HCONTAINER /*hContainer*/, BOOL /*bSignFlag*/, BYTE * /*pbBlob*/, ULONG * /*pulBlobLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ImportCertificate(HCONTAINER /*hContainer*/, BOOL /*bSignFlag*/, BYTE * /*pbCert*/, ULONG /*ulCertLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ExportCertificate(HCONTAINER /*hContainer*/, BOOL /*bSignFlag*/, BYTE * /*pbCert*/, ULONG * /*pulCertLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ECCSignData(HCONTAINER /*hContainer*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, PECCSIGNATUREBLOB /*pSignature*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ECCVerify(DEVHANDLE /*hDev*/, ECCPUBLICKEYBLOB * /*pECCPubKeyBlob*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, PECCSIGNATUREBLOB /*pSignature*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ExtECCSign(DEVHANDLE /*hDev*/, ECCPRIVATEKEYBLOB * /*pECCPriKeyBlob*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, PECCSIGNATUREBLOB /*pSignature*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ExtECCVerify(DEVHANDLE /*hDev*/, ECCPUBLICKEYBLOB * /*pECCPubKeyBlob*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, PECCSIGNATUREBLOB /*pSignature*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ExtECCEncrypt(DEVHANDLE /*hDev*/, ECCPUBLICKEYBLOB * /*pECCPubKeyBlob*/, BYTE * /*pbPlainText*/, ULONG /*ulPlainTextLen*/, PECCCIPHERBLOB /*pCipherText*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ExtECCDecrypt(DEVHANDLE /*hDev*/, ECCPRIVATEKEYBLOB * /*pECCPriKeyBlob*/, PECCCIPHERBLOB /*pCipherText*/, BYTE * /*pbPlainText*/, ULONG * /*pulPlainTextLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ECCExportSessionKey(HCONTAINER /*hContainer*/, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB * /*pPubKey*/, PECCCIPHERBLOB /*pData*/, HANDLE * /*phSessionKey*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ImportSessionKey(HCONTAINER /*hContainer*/, ULONG /*ulAlgId*/, BYTE * /*pbWrapedData*/, ULONG /*ulWrapedLen*/, HANDLE * /*phKey*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER /*hContainer*/, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB * /*pTempECCPubKeyBlob*/, BYTE * /*pbID*/, ULONG /*ulIDLen*/, HANDLE * /*phAgreementHandle*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE /*hContainer*/, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB * /*pSponsorECCPubKeyBlob*/, ECCPUBLICKEYBLOB * /*pSponsorTempECCPubKeyBlob*/, ECCPUBLICKEYBLOB * /*pTempECCPubKeyBlob*/, BYTE * /*pbID*/, ULONG /*ulIDLen*/, BYTE * /*pbSponsorID*/, ULONG /*ulSponsorIDLen*/, HANDLE * /*phKeyHandle*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_GenerateKeyWithECC(HANDLE /*hAgreementHandle*/, ECCPUBLICKEYBLOB * /*pECCPubKeyBlob*/, ECCPUBLICKEYBLOB * /*pTempECCPubKeyBlob*/, BYTE * /*pbID*/, ULONG /*ulIDLen*/, HANDLE * /*phKeyHandle*/) { return kNotSupported; }

// Files.
__attribute__((visibility("default"))) ULONG SKF_CreateFile(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/, ULONG /*ulFileSize*/, ULONG /*ulReadRights*/, ULONG /*ulWriteRights*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_DeleteFile(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_EnumFiles(HAPPLICATION /*hApplication*/, LPSTR /*szFileList*/, ULONG * /*pulSize*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_GetFileInfo(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/, FILEATTRIBUTE * /*pFileInfo*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_ReadFile(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/, ULONG /*ulOffset*/, ULONG /*ulSize*/, BYTE * /*pbOutData*/, ULONG * /*pulOutLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_WriteFile(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/, ULONG /*ulOffset*/, BYTE * /*pbData*/, ULONG /*ulSize*/) { return kNotSupported; }

// SM4 session keys, block cipher and MACs.
__attribute__((visibility("default"))) ULONG SKF_SetSymmKey(DEVHANDLE /*hDev*/, BYTE * /*pbKey*/, ULONG /*ulAlgID*/, HANDLE * /*phKey*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_EncryptInit(HANDLE /*hKey*/, BLOCKCIPHERPARAM /*EncryptParam*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_Encrypt(HANDLE /*hKey*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, BYTE * /*pbEncryptedData*/, ULONG * /*pulEncryptedLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_EncryptUpdate(HANDLE /*hKey*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, BYTE * /*pbEncryptedData*/, ULONG * /*pulEncryptedLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_EncryptFinal(HANDLE /*hKey*/, BYTE * /*pbEncryptedData*/, ULONG * /*pulEncryptedDataLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_DecryptInit(HANDLE /*hKey*/, BLOCKCIPHERPARAM /*DecryptParam*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_Decrypt(HANDLE /*hKey*/, BYTE * /*pbEncryptedData*/, ULONG /*ulEncryptedLen*/, BYTE * /*pbData*/, ULONG * /*pulDataLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_DecryptUpdate(HANDLE /*hKey*/, BYTE * /*pbEncryptedData*/, ULONG /*ulEncryptedLen*/, BYTE * /*pbData*/, ULONG * /*pulDataLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_DecryptFinal(HANDLE /*hKey*/, BYTE * /*pbDecryptedData*/, ULONG * /*pulDecryptedDataLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_MacInit(HANDLE /*hKey*/, BLOCKCIPHERPARAM * /*pMacParam*/, HANDLE * /*phMac*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_Mac(HANDLE /*hMac*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, BYTE * /*pbMacData*/, ULONG * /*pulMacLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_MacUpdate(HANDLE /*hMac*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/) { return kNotSupported; }
__attribute__((visibility("default"))) ULONG SKF_MacFinal(HANDLE /*hMac*/, BYTE * /*pbMacData*/, ULONG * /*pulMacDataLen*/) { return kNotSupported; }

}  // extern "C"
